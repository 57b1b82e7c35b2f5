#include "binding/py_match.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_de_error.h"
#include "binding/py_de_rule.h"
#include "binding/py_errors.h"
#include "binding/py_frame.h"
#include "binding/py_node.h"
#include "config/rule_core.h"
#include "config/rule_env.h"
#include "config/rule_match.h"
#include "core/node_position.h"
#include "core/node_ref.h"
#include "base/error_chain.h"

namespace tembic::py {

namespace {

constexpr std::array<const char*, 0> kNoParams = {};
constexpr Signature kMatchesSig = {"QzNode.matches", kNoParams, 0};
constexpr Signature kInsideSig = {"QzNode.inside", kNoParams, 0};
constexpr Signature kHasSig = {"QzNode.has", kNoParams, 0};
constexpr Signature kPrecedesSig = {"QzNode.precedes", kNoParams, 0};
constexpr Signature kFollowsSig = {"QzNode.follows", kNoParams, 0};
constexpr std::array<const char*, 1> kConfigParam = {"config"};
constexpr Signature kFindSig = {"QzNode.find", kConfigParam, 0};
constexpr Signature kFindAllSig = {"QzNode.find_all", kConfigParam, 0};

// Owns the dict of rule keywords that extract_arguments gathered.
class OwnedRef {
 public:
  OwnedRef() = default;
  ~OwnedRef() { Py_XDECREF(obj_); }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  PyObject** out() { return &obj_; }
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// Empties the thread's record of an abandoned match when a call ends: an
// abandoned match is no match here, and the record must not reach a later
// caller on this thread.
struct MatchErrorReset {
  ~MatchErrorReset() { (void)take_rule_match_error(); }
};

bool rule_must_not_be_empty() {
  PyErr_SetString(PyExc_ValueError, "rule must not be empty");
  return false;
}

bool is_rule_keywords(PyObject* kwargs) { return kwargs != nullptr && PyDict_Size(kwargs) > 0; }

// The matcher of `config` for `lang`, in a registration of its own; false with
// RuntimeError (the "cannot get matcher" chain) set.
bool build_matcher(QzLang lang, const SerializableRuleCore& config, std::optional<RuleCore>& out) {
  RuleEnv env{lang, RuleRegistration::create()};
  auto core = resolve_rule_env(config, env);
  if (!core.ok()) {
    error_chain_exception("cannot get matcher", error_chain_messages(core.error()));
    return false;
  }
  out.emplace(std::move(core).value());
  return true;
}

// The rule keywords as the single rule of a configuration.
bool matcher_from_kwargs(QzLang lang, PyObject* kwargs, std::optional<RuleCore>& out) {
  if (!is_rule_keywords(kwargs)) return rule_must_not_be_empty();
  auto rule = py_de_rule_pyobj(kwargs);
  if (!rule.ok()) {
    pyobject_de_error_into_exception(std::move(rule).error());
    return false;
  }
  SerializableRuleCore config;
  config.rule = std::move(rule).value();
  return build_matcher(lang, config, out);
}

// `config` when given and not None (a dict; the rule keywords are then left
// unread), else the rule keywords.
bool matcher_from_config(QzLang lang, PyObject* config, PyObject* kwargs, std::optional<RuleCore>& out) {
  if (config == nullptr || config == Py_None) return matcher_from_kwargs(lang, kwargs, out);
  if (!PyDict_Check(config)) {
    set_not_instance(config, "dict");
    add_param_note("config");
    return false;
  }
  auto read = py_de_matcher_config_pyobj(config);
  if (!read.ok()) {
    pyobject_de_error_into_exception(std::move(read).error());
    return false;
  }
  return build_matcher(lang, *read, out);
}

const QzNodeRecord& node_rec(PyObject* self) { return record_of<QzNodeRecord>(self); }
QzLang node_lang(PyObject* self) { return node_rec(self).match.node.root->language; }

// The match of `core` at `node` with a new, empty environment.
std::optional<NodeMatch> match_node(const RuleCore& core, const NodeRef& node) {
  EnvSlot env;
  std::optional<NodeRef> found = rule_core_match(core, node, env);
  if (!found) return std::nullopt;
  return NodeMatch{env.take(), *found};
}

PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// Reads the rule keywords of a predicate and builds its matcher.
bool predicate_matcher(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs,
                       std::optional<RuleCore>& out) {
  OwnedRef rule;
  std::span<PyObject*> none;
  if (!extract_arguments(sig, args, kwargs, none, rule.out())) return false;
  return matcher_from_kwargs(node_lang(self), rule.get(), out);
}

// Reads `config` and the rule keywords of a search and builds its matcher.
bool search_matcher(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs,
                    std::optional<RuleCore>& out) {
  OwnedRef rule;
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(sig, args, kwargs, a, rule.out())) return false;
  return matcher_from_config(node_lang(self), a[0], rule.get(), out);
}

// Whether a sibling after the node (`forward`) or before it matches the rule.
PyObject* sibling_matches(const Signature& sig, bool forward, PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchErrorReset reset;
  std::optional<RuleCore> core;
  if (!predicate_matcher(sig, self, args, kwargs, core)) return nullptr;
  const NodeRef& node = node_rec(self).match.node;
  return py_bool(visit_siblings(node, forward, [&](TSNode s) { return match_node(*core, node.with(s)).has_value(); }));
}

}  // namespace

PyObject* node_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchErrorReset reset;
  std::optional<RuleCore> core;
  if (!predicate_matcher(kMatchesSig, self, args, kwargs, core)) return nullptr;
  return py_bool(match_node(*core, node_rec(self).match.node).has_value());
}

PyObject* node_inside(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchErrorReset reset;
  std::optional<RuleCore> core;
  if (!predicate_matcher(kInsideSig, self, args, kwargs, core)) return nullptr;
  const NodeRef& node = node_rec(self).match.node;
  const Ancestors ancestors(node);
  const std::span<const TSNode> up = ancestors.nodes();
  for (size_t i = up.size(); i-- > 0;)
    if (match_node(*core, node.with(up[i]))) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* node_has(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchErrorReset reset;
  std::optional<RuleCore> core;
  if (!predicate_matcher(kHasSig, self, args, kwargs, core)) return nullptr;
  const NodeRef& node = node_rec(self).match.node;
  bool first = true;
  return py_bool(walk_pre_order(node, [&](const NodeRef& n) {
    if (first) {  // the node itself is not its own descendant
      first = false;
      return false;
    }
    return match_node(*core, n).has_value();
  }));
}

PyObject* node_precedes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sibling_matches(kPrecedesSig, true, self, args, kwargs);
}

PyObject* node_follows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sibling_matches(kFollowsSig, false, self, args, kwargs);
}

PyObject* node_find(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchErrorReset reset;
  std::optional<RuleCore> core;
  if (!search_matcher(kFindSig, self, args, kwargs, core)) return nullptr;
  const QzNodeRecord& n = node_rec(self);
  std::optional<NodeMatch> found;
  walk_pre_order_with_trail(n.match.node,
                            [&](const NodeRef& c) { return (found = match_node(*core, c)).has_value(); });
  if (!found) Py_RETURN_NONE;
  return qznode_into_py(std::move(*found), Py_NewRef(n.root_obj));
}

PyObject* node_find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchErrorReset reset;
  std::optional<RuleCore> core;
  if (!search_matcher(kFindAllSig, self, args, kwargs, core)) return nullptr;
  const QzNodeRecord& n = node_rec(self);
  const KindSet* kinds = core->kinds ? &*core->kinds : nullptr;
  if (decided_by_kind(*core)) {
    // The kind test is the whole match: the nodes, with no matcher run and
    // no environment made.
    std::vector<TSNode> nodes;
    walk_pre_order(n.match.node, [&](const NodeRef& c, uint16_t kind) {
      if (kinds == nullptr || kinds->contains(kind)) nodes.push_back(c.node);
      return false;
    });
    return qznode_list_into_py(nodes, n.root_obj);
  }
  std::vector<NodeMatch> found;
  walk_pre_order_with_trail(n.match.node, [&](const NodeRef& c, uint16_t kind) {
    if (kinds != nullptr && !kinds->contains(kind)) return false;
    if (auto m = match_node(*core, c)) found.push_back(std::move(*m));
    return false;
  });
  return qznode_list_into_py(std::move(found), n.root_obj);
}

}  // namespace tembic::py
