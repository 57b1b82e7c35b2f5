/*
 * Looks up what a rule match captured, by metavariable name, in the environment stored with the
 * QzNode. Nodes found there are wrapped as new QzNode objects that share the root object of
 * `self`, while transformed text becomes a Python string. For an unbound name get_match and
 * get_transformed return None, but the subscript raises KeyError.
 */
#include "binding/py_meta_var.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_frame.h"
#include "binding/py_node.h"

namespace tembic::py {

namespace {

constexpr std::array<const char*, 1> kMetaVarParam = {"meta_var"};
constexpr Signature kGetMatchSig = {"QzNode.get_match", kMetaVarParam, 1};
constexpr Signature kGetMultipleSig = {"QzNode.get_multiple_matches", kMetaVarParam, 1};
constexpr Signature kGetTransformedSig = {"QzNode.get_transformed", kMetaVarParam, 1};

// The name argument of a method; false with the Python error set.
bool read_name(const Signature& sig, PyObject* args, PyObject* kwargs, std::string_view& name) {
  // `name` receives a view, not a copy, so it is to be used while the call's arguments are alive.
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(sig, args, kwargs, a)) return false;
  return read_text(a[0], "meta_var", name);
}

// A new QzNode of the same tree for a bound node, with empty captures.
PyObject* bound_node_into_py(PyObject* self, const NodeRef& node) {
  // The new node is given its own reference to the root. Its captures are empty, so `m["A"]["B"]`
  // raises KeyError even when `m` binds both names.
  const QzNodeRecord& n = record_of<QzNodeRecord>(self);
  return qznode_into_py(NodeMatch{MetaVarEnv{}, node}, Py_NewRef(n.root_obj));
}

}  // namespace

PyObject* node_get_match(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!read_name(kGetMatchSig, args, kwargs, name)) return nullptr;
  std::optional<NodeRef> bound = record_of<QzNodeRecord>(self).match.env.get_single(name);
  if (!bound) Py_RETURN_NONE;
  return bound_node_into_py(self, *bound);
}

PyObject* node_get_multiple_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!read_name(kGetMultipleSig, args, kwargs, name)) return nullptr;
  const QzNodeRecord& n = record_of<QzNodeRecord>(self);
  std::vector<NodeRef> bound = n.match.env.get_multi(name);
  std::vector<TSNode> nodes;
  nodes.reserve(bound.size());
  for (const NodeRef& r : bound) nodes.push_back(r.node);
  // An empty result takes the same path, with no None case. The root is passed here without a new
  // reference, unlike in the call to qznode_into_py.
  return qznode_list_into_py(nodes, n.root_obj);
}

PyObject* node_get_transformed(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!read_name(kGetTransformedSig, args, kwargs, name)) return nullptr;
  std::optional<std::string_view> value = record_of<QzNodeRecord>(self).match.env.get_transformed(name);
  if (!value) Py_RETURN_NONE;
  // With "replace", malformed UTF-8 in the value turns into U+FFFD instead of raising
  // UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(value->data(), static_cast<Py_ssize_t>(value->size()), "replace");
}

// A subscript brings a bare key instead of an argument tuple, so read_text is called directly,
// with no Signature.
PyObject* node_subscript_slot(PyObject* self, PyObject* key) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string_view name;
    if (!read_text(key, "key", name)) return nullptr;
    std::optional<NodeRef> bound = record_of<QzNodeRecord>(self).match.env.get_single(name);
    if (!bound) {
      // The key alone, so that KeyError's args are (key,).
      PyObject* tuple = PyTuple_Pack(1, key);
      if (tuple == nullptr) return nullptr;
      // The error indicator takes its own reference, so the tuple is released here.
      PyErr_SetObject(PyExc_KeyError, tuple);
      Py_DECREF(tuple);
      return nullptr;
    }
    return bound_node_into_py(self, *bound);
  });
}

}  // namespace tembic::py
