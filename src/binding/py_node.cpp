/*
 * Exposes a parsed text to Python as two classes: QzRoot parses the source and owns the tree, and
 * QzNode wraps one tree node with a strong reference to that QzRoot. Node methods read the tree
 * through the stored NodeRef, which points into the QzRoot's record, so the reference must live as
 * long as the node. Navigation results go through qznode_into_py, singly or in a list, and carry
 * empty captures. Tree-sitter reports byte offsets, while Python counts characters; the table
 * built once in the constructor lets node_char_range convert between them. The method and slot
 * tables tie these functions, together with those for matching, captures and edits, to the two
 * lazily created types.
 */
#include "binding/py_node.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_edits.h"
#include "binding/py_frame.h"
#include "binding/py_match.h"
#include "binding/py_meta_var.h"
#include "base/siphash13.h"
#include "core/node_position.h"
#include "core/parse.h"
#include "language/qz_lang.h"

namespace tembic::py {

// ---- character offsets ----------------------------------------------------

std::vector<CharOffset> build_char_offsets(std::string_view source) {
  // Walks from lead byte to lead byte and records just the characters longer than one byte, so
  // plain ASCII text costs no table at all. For "aéb" the single entry is {1, 1, 2}: character 1,
  // at byte 1, two bytes long.
  std::vector<CharOffset> table;
  uint64_t chars = 0;
  size_t byte = 0;
  while (byte < source.size()) {
    auto lead = static_cast<uint8_t>(source[byte]);
    // The lead byte alone gives the length, with no check of the bytes after it. Valid UTF-8 keeps
    // `byte` on a lead byte at each step; a stray continuation byte would count as a two-byte
    // character and shift what follows.
    uint8_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (len > 1) table.push_back({chars, byte, len});
    ++chars;
    byte += len;
  }
  table.shrink_to_fit();
  return table;
}

uint64_t char_index_of_byte(const std::vector<CharOffset>& table, uint64_t byte) {
  // No entries means each character is one byte, so both offsets are equal.
  if (table.empty()) return byte;
  // Entries are in source order, so both of their offsets increase and either one can be the key
  // of a binary search.
  auto it = std::lower_bound(table.begin(), table.end(), byte,
                             [](const CharOffset& e, uint64_t b) { return e.byte_offset < b; });
  if (it != table.end() && it->byte_offset == byte) return it->char_index;
  // Every entry lies after `byte`, so the text before it is ASCII.
  if (it == table.begin()) return byte;
  const CharOffset& e = *(it - 1);
  // Past the last wide character before `byte`, characters are one byte each, so the distance from
  // that character's end is added to the index after it. In "aéb", byte 3 gives 3 - 1 - 2 + 1 + 1
  // = 2. `byte` must lie on a character boundary; the unsigned arithmetic relies on it.
  return byte - e.byte_offset - e.byte_len + e.char_index + 1;
}

// The inverse of char_index_of_byte, searching the same table by its other column.
uint64_t byte_of_char_index(const std::vector<CharOffset>& table, uint64_t index) {
  if (table.empty()) return index;
  auto it = std::lower_bound(table.begin(), table.end(), index,
                             [](const CharOffset& e, uint64_t c) { return e.char_index < c; });
  if (it != table.end() && it->char_index == index) return it->byte_offset;
  if (it == table.begin()) return index;
  const CharOffset& e = *(it - 1);
  // In "aéb", index 2 follows the entry {1, 1, 2}, giving 2 + 1 + 2 - 1 - 1 = 3, the byte where
  // "b" starts. Adding before subtracting keeps the unsigned value from dipping below zero.
  return index + e.byte_offset + e.byte_len - e.char_index - 1;
}

namespace {

// Characters between the last line feed before `byte` and `byte`.
uint64_t column_of_byte(std::string_view source, uint32_t byte) {
  uint64_t column = 0;
  // Clamping keeps the backward scan inside the text even for an offset past its end.
  size_t i = std::min<size_t>(byte, source.size());
  while (i > 0) {
    auto b = static_cast<uint8_t>(source[i - 1]);
    if (b == '\n') break;
    // Continuation bytes have the form 10xxxxxx and are passed over, so a character counts once,
    // at its lead byte. The scan goes back to the line start, so its cost grows with the column.
    if ((b & 0xC0) != 0x80) ++column;
    --i;
  }
  return column;
}

PyObject* text_or_fault(std::string_view s) {
  return owned_or_fault(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

QzNodeRecord& node_rec(PyObject* self) { return record_of<QzNodeRecord>(self); }
const QzRootRecord& root_rec_of(const QzNodeRecord& n) { return record_of<QzRootRecord>(n.root_obj); }
TSNode node_of(PyObject* self) { return node_rec(self).match.node.node; }

// Wraps a node of the same tree as `self` (empty captures), or None.
PyObject* sibling_node(PyObject* self, TSNode node) {
  // Tree-sitter answers "no such node" with a null node, and callers such as node_field and
  // node_parent rely on it becoming None here.
  if (ts_node_is_null(node)) Py_RETURN_NONE;
  QzNodeRecord& n = node_rec(self);
  // The new node reuses the ParsedRoot pointer of `self`. It needs its own reference to the QzRoot
  // because qznode_into_py takes that reference over, on failure too.
  return qznode_into_py(NodeMatch{MetaVarEnv{}, NodeRef{n.match.node.root, node}}, Py_NewRef(n.root_obj));
}

PyObject* node_list(PyObject* self, const std::vector<TSNode>& nodes) {
  return qznode_list_into_py(nodes, node_rec(self).root_obj);
}

// The text of a node; the source came from a Python str, so it is valid.
std::string_view checked_node_text(const QzNodeRecord& n) {
  auto text = node_text(n.match.node.root->source, n.match.node.node);
  if (!text) throw Fault(text.error().message);
  return *text;
}

std::string node_kind(TSNode node) {
  const char* type = ts_node_type(node);
  // Constructing a std::string from a null pointer is undefined, so a missing type name becomes
  // the empty string.
  return type != nullptr ? std::string(type) : std::string();
}

// ---- QzRoot ---------------------------------------------------------------

constexpr std::array<const char*, 2> kRootParams = {"src", "lang"};
constexpr Signature kRootNew = {"QzRoot.__new__", kRootParams, 2};

PyObject* qzroot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    std::array<PyObject*, 2> a{};
    if (!extract_arguments(kRootNew, args, kwargs, a)) return nullptr;
    std::string_view src, lang_name;
    if (!read_text(a[0], "src", src) || !read_text(a[1], "lang", lang_name)) return nullptr;
    // A text of 4294967295 bytes still passes; one byte more is refused.
    if (src.size() >= (uint64_t{1} << 32)) {
      // Node offsets are 32-bit: refuse before any copy, as a caller error.
      PyErr_SetString(PyExc_ValueError, kSourceTooLarge);
      return nullptr;
    }

    // Must be built from the same bytes the parser gets, since node offsets are later looked up in
    // it directly.
    std::vector<CharOffset> offsets = build_char_offsets(src);
    auto lang = lang_from_name(lang_name);
    if (!lang) {
      // An unknown name is the caller's mistake: an ordinary ValueError.
      const std::string msg = "unknown language `" + std::string(lang_name) + "`.";
      // Built with an explicit length, so a NUL inside the given name does not cut the message. If
      // the str itself cannot be created, the error from that attempt stays set and null is still
      // returned.
      if (PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()))) {
        // PyErr_SetObject takes its own reference, so the local one is released right after.
        PyErr_SetObject(PyExc_ValueError, text);
        Py_DECREF(text);
      }
      return nullptr;
    }
    // The interpreter lock is held for the whole parse: Ctrl-C is seen by
    // polling for signals from the parser's progress checks.
    ParseControl control;
    // PyErr_CheckSignals returns non-zero when a Python signal handler raised, and leaves that
    // exception set. The Interrupted case below depends on finding it still pending.
    control.poll = [](void*) { return PyErr_CheckSignals() != 0; };
    auto parsed = parse_source_binding(src, *lang, control);
    if (!parsed) {
      switch (parsed.error().kind) {
        case ParseFailureKind::Interrupted:
          // Overwriting a pending KeyboardInterrupt would hide it from the caller, so null is
          // returned with it untouched. With no exception pending, the case falls to the Fault
          // below.
          if (PyErr_Occurred() != nullptr) return nullptr;  // the signal handler's exception
          break;
        case ParseFailureKind::BudgetExceeded:
          PyErr_SetString(PyExc_RuntimeError, parsed.error().message.c_str());
          return nullptr;
        default: break;
      }
      throw Fault("cannot parse the text as " + std::string(lang_name) + ": " + parsed.error().message);
    }
    // The parsed tree and the offset table move into the record together. Nodes later hold the
    // address of this `parsed` member, so it has to stay where it is while the QzRoot lives.
    return make_instance<QzRootRecord>(type,
                                       QzRootRecord{std::move(parsed).value(), "anonymous", std::move(offsets)});
  });
}

PyObject* qzroot_root(PyObject* self) {
  const QzRootRecord& r = record_of<QzRootRecord>(self);
  // The NodeRef points into the record of `self`; the new reference given to the node keeps that
  // record alive after the caller drops the QzRoot.
  return qznode_into_py(NodeMatch{MetaVarEnv{}, NodeRef{&r.parsed, r.parsed.root_node()}}, Py_NewRef(self));
}

PyObject* qzroot_filename(PyObject* self) { return text_or_fault(record_of<QzRootRecord>(self).filename); }

PyMethodDef kRootMethods[] = {
    {"root", as_noargs_method<qzroot_root>(), METH_NOARGS, "root($self)\n--\n\n"},
    {"filename", as_noargs_method<qzroot_filename>(), METH_NOARGS, "filename($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRootSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(qzroot_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<QzRootRecord>)},
    {Py_tp_methods, kRootMethods},
    {Py_tp_doc, const_cast<char*>("QzRoot(src, lang)\n--\n\n")},
    {0, nullptr},
};

// The instance size covers the Python header and the C++ record in one PyCell. Py_TPFLAGS_BASETYPE
// is not among the flags, so the spec does not allow Python subclasses.
PyType_Spec kRootSpec = {"builtins.QzRoot", sizeof(PyCell<QzRootRecord>), 0, Py_TPFLAGS_DEFAULT, kRootSlots};

// ---- QzNode: inspection ---------------------------------------------------

PyObject* node_range(PyObject* self) {
  QzNodeRecord& n = node_rec(self);
  return range_into_py(node_char_range(root_rec_of(n), n.match.node.node));
}

PyObject* node_is_leaf(PyObject* self) { return PyBool_FromLong(ts_node_child_count(node_of(self)) == 0); }
PyObject* node_is_named(PyObject* self) { return PyBool_FromLong(ts_node_is_named(node_of(self))); }
// Looks at the children alone: a node whose children are all anonymous tokens gives True here but
// False from is_leaf, and an anonymous token without children gives True from both.
PyObject* node_is_named_leaf(PyObject* self) {
  return PyBool_FromLong(ts_node_named_child_count(node_of(self)) == 0);
}
PyObject* node_kind_py(PyObject* self) { return text_or_fault(node_kind(node_of(self))); }
PyObject* node_text_py(PyObject* self) { return text_or_fault(checked_node_text(node_rec(self))); }
// Hands out the QzRoot object itself, not a copy, so nodes of one tree return the identical
// object.
PyObject* node_get_root(PyObject* self) { return Py_NewRef(node_rec(self).root_obj); }

// ---- QzNode: navigation ---------------------------------------------------

constexpr std::array<const char*, 1> kNameParam = {"name"};
constexpr Signature kFieldSig = {"QzNode.field", kNameParam, 1};
constexpr Signature kFieldChildrenSig = {"QzNode.field_children", kNameParam, 1};
constexpr std::array<const char*, 1> kNthParam = {"nth"};
constexpr Signature kChildSig = {"QzNode.child", kNthParam, 1};

PyObject* node_field(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(kFieldSig, args, kwargs, a)) return nullptr;
  std::string_view name;
  if (!read_text(a[0], "name", name)) return nullptr;
  TSNode node = node_of(self);
  auto len = static_cast<uint32_t>(name.size());
  // Tree-sitter returns the first child with that field, and a null node when the grammar has no
  // such field or this node has no such child; both become None.
  return sibling_node(self, ts_node_child_by_field_name(node, name.data(), len));
}

PyObject* node_field_children(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(kFieldChildrenSig, args, kwargs, a)) return nullptr;
  std::string_view name;
  if (!read_text(a[0], "name", name)) return nullptr;
  QzNodeRecord& n = node_rec(self);
  std::vector<TSNode> found;
  std::optional<uint16_t> id = field_id_for_name(n.match.node.root->language, name);
  // Tree-sitter reserves field id 0 for "no field". Comparing children with 0 would collect those
  // without a field, so an unknown name and id 0 both leave the list empty.
  if (id && *id != 0) {
    for (NodeChildren c(n.match.node); c.has_current(); c.advance())
      if (c.current_field_id() == *id) found.push_back(c.current().node);
  }
  return node_list(self, found);
}

PyObject* node_parent(PyObject* self) {
  // This call selects the overload that takes a NodeRef, not this function. An empty result
  // becomes a zeroed TSNode, which sibling_node turns into None.
  std::optional<NodeRef> parent = node_parent(node_rec(self).match.node);
  return sibling_node(self, parent ? parent->node : TSNode{});
}

PyObject* node_child(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(kChildSig, args, kwargs, a)) return nullptr;
  uint64_t nth = 0;
  if (!read_u64(a[0], "nth", nth)) return nullptr;
  TSNode node = node_of(self);
  // The comparison is made in 64 bits, before the narrowing cast. Without it, an `nth` of
  // 4294967296 would be cut to 0 and return the first child instead of None.
  if (nth >= ts_node_child_count(node)) Py_RETURN_NONE;
  return sibling_node(self, ts_node_child(node, static_cast<uint32_t>(nth)));
}

PyObject* node_ancestors(PyObject* self) {
  QzNodeRecord& n = node_rec(self);
  // The path is collected from the root's side, so the loop below walks it backwards: a path [a,
  // b, c] is handed out as [c, b, a].
  std::vector<NodeRef> path = node_ancestors(n.match.node, n.match.node.root->root_node());
  std::vector<TSNode> nearest_first;
  nearest_first.reserve(path.size());
  for (auto it = path.rbegin(); it != path.rend(); ++it) nearest_first.push_back(it->node);
  return node_list(self, nearest_first);
}

PyObject* node_children(PyObject* self) {
  QzNodeRecord& n = node_rec(self);
  std::vector<TSNode> kids;
  kids.reserve(ts_node_child_count(n.match.node.node));
  // Named and anonymous children both go in, in the order the cursor meets them.
  for (NodeChildren c(n.match.node); c.has_current(); c.advance()) kids.push_back(c.current().node);
  return node_list(self, kids);
}

// The runtime's sibling steps, taken in the parent's children list: the next
// sibling is the first later one ending after this node (zero-width nodes at
// its end are passed over), the previous one the child just before it.
PyObject* node_next(PyObject* self) {
  const NodeRef& node = node_rec(self).match.node;
  std::optional<SiblingPosition> pos = node_sibling_position(node);
  // For a node ending at byte 10 whose later siblings end at 10 and 14, the first is skipped and
  // the second returned. node_next_all keeps the skipped one, so its first item can differ from
  // this result.
  if (pos)
    for (uint32_t i = pos->index + 1; i < pos->size(); ++i)
      if (ts_node_end_byte(pos->at(i)) > node.end_byte()) return sibling_node(self, pos->at(i));
  Py_RETURN_NONE;
}

PyObject* node_prev(PyObject* self) {
  std::optional<SiblingPosition> pos = node_sibling_position(node_rec(self).match.node);
  // Tests for index 0 before subtracting, since the index is unsigned and would wrap.
  if (!pos || pos->index == 0) Py_RETURN_NONE;
  return sibling_node(self, pos->at(pos->index - 1));
}

std::vector<TSNode> siblings(const NodeRef& ref, bool forward) {
  std::vector<TSNode> out;
  // The callback returns false each time, so visit_siblings runs to the end of the list.
  // Nearest-first order means that for d in [a, b, c, d] the backward result is [c, b, a].
  visit_siblings(ref, forward, [&](TSNode n) {
    out.push_back(n);
    return false;
  });
  return out;
}

PyObject* node_next_all(PyObject* self) {
  return node_list(self, siblings(node_rec(self).match.node, /*forward=*/true));
}
PyObject* node_prev_all(PyObject* self) {
  return node_list(self, siblings(node_rec(self).match.node, /*forward=*/false));
}

// ---- QzNode: identity and text forms -------------------------------------

Py_hash_t node_hash_slot(PyObject* self) {
  return run_entry<Py_hash_t>(-1, [&] {
    // Hashes the node id, the same value node_richcompare tests for equality. Two QzNode objects
    // made separately for one tree node therefore hash alike, whatever captures they hold; a
    // change to one side must be made to the other.
    auto id = reinterpret_cast<uintptr_t>(node_of(self).id);
    return static_cast<Py_hash_t>(siphash13_py_hash({static_cast<uint64_t>(id)}));
  });
}

PyObject* node_str_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] {
    QzNodeRecord& n = node_rec(self);
    TSNode node = n.match.node.node;
    std::string s = node_kind(node);
    s += '@';
    s += range_str(node_char_range(root_rec_of(n), node));
    return text_or_fault(s);
  });
}

// The first five characters and "..." for a text of ten or more characters.
std::string shortened(std::string_view text) {
  // `cut5` starts as the whole length and moves to the byte where the sixth character begins, so
  // the cut cannot split a character.
  size_t chars = 0, cut5 = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 5) cut5 = i;
    // Returns as soon as the tenth character is met, without reading the rest. "abcdefghij"
    // becomes "abcde...", while the nine characters of "abcdefghi" come back whole.
    if (++chars == 10) return std::string(text.substr(0, cut5)) + "...";
  }
  return std::string(text);
}

PyObject* node_repr_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] {
    QzNodeRecord& n = node_rec(self);
    TSNode node = n.match.node.node;
    std::string s = "QzNode(`";
    // The text goes in unescaped, so line feeds and backticks from the source appear in the repr
    // as they are.
    s += shortened(checked_node_text(n));
    s += "`, kind=";
    s += node_kind(node);
    s += ", range=";
    s += range_str(node_char_range(root_rec_of(n), node));
    s += ')';
    return text_or_fault(s);
  });
}

PyObject* node_richcompare(PyObject* self, PyObject* other, int op) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    check_compare_op(op);
    if (op == Py_EQ) {
      PyTypeObject* type = qznode_type_object();
      // NotImplemented rather than False lets Python try the other operand's own comparison.
      if (type == nullptr || !is_instance(other, type)) Py_RETURN_NOTIMPLEMENTED;
      // Equality means the same node of the same tree; captures are not compared.
      return PyBool_FromLong(node_of(self).id == node_of(other).id);
    }
    // Defined as the negation of ==, so the two operators cannot disagree. A negative result means
    // the comparison raised, and that error is passed on.
    if (op == Py_NE) {
      int eq = py_rich_compare_eq(self, other);
      if (eq < 0) return nullptr;
      return PyBool_FromLong(!eq);
    }
    // Ordering is not supported; Python turns this into a TypeError when the other operand
    // declines too.
    Py_RETURN_NOTIMPLEMENTED;
  });
}

constexpr int kArgsFlags = METH_VARARGS | METH_KEYWORDS;

// Methods in the class's fixed order.
PyMethodDef kNodeMethods[] = {
    {"range", as_noargs_method<node_range>(), METH_NOARGS, "range($self)\n--\n\n"},
    {"is_leaf", as_noargs_method<node_is_leaf>(), METH_NOARGS, "is_leaf($self)\n--\n\n"},
    {"is_named", as_noargs_method<node_is_named>(), METH_NOARGS, "is_named($self)\n--\n\n"},
    {"is_named_leaf", as_noargs_method<node_is_named_leaf>(), METH_NOARGS, "is_named_leaf($self)\n--\n\n"},
    {"kind", as_noargs_method<node_kind_py>(), METH_NOARGS, "kind($self)\n--\n\n"},
    {"text", as_noargs_method<node_text_py>(), METH_NOARGS, "text($self)\n--\n\n"},
    {"matches", as_args_method<node_matches>(), kArgsFlags, "matches($self, **kwargs)\n--\n\n"},
    {"inside", as_args_method<node_inside>(), kArgsFlags, "inside($self, **kwargs)\n--\n\n"},
    {"has", as_args_method<node_has>(), kArgsFlags, "has($self, **kwargs)\n--\n\n"},
    {"precedes", as_args_method<node_precedes>(), kArgsFlags, "precedes($self, **kwargs)\n--\n\n"},
    {"follows", as_args_method<node_follows>(), kArgsFlags, "follows($self, **kwargs)\n--\n\n"},
    {"get_match", as_args_method<node_get_match>(), kArgsFlags, "get_match($self, meta_var)\n--\n\n"},
    {"get_multiple_matches", as_args_method<node_get_multiple_matches>(), kArgsFlags,
     "get_multiple_matches($self, meta_var)\n--\n\n"},
    {"get_transformed", as_args_method<node_get_transformed>(), kArgsFlags,
     "get_transformed($self, meta_var)\n--\n\n"},
    {"get_root", as_noargs_method<node_get_root>(), METH_NOARGS, "get_root($self)\n--\n\n"},
    {"find", as_args_method<node_find>(), kArgsFlags, "find($self, config=None, **rule)\n--\n\n"},
    {"find_all", as_args_method<node_find_all>(), kArgsFlags, "find_all($self, config=None, **rule)\n--\n\n"},
    {"field", as_args_method<node_field>(), kArgsFlags, "field($self, name)\n--\n\n"},
    {"field_children", as_args_method<node_field_children>(), kArgsFlags, "field_children($self, name)\n--\n\n"},
    {"parent", as_noargs_method<node_parent>(), METH_NOARGS, "parent($self)\n--\n\n"},
    {"child", as_args_method<node_child>(), kArgsFlags, "child($self, nth)\n--\n\n"},
    {"ancestors", as_noargs_method<node_ancestors>(), METH_NOARGS, "ancestors($self)\n--\n\n"},
    {"children", as_noargs_method<node_children>(), METH_NOARGS, "children($self)\n--\n\n"},
    {"next", as_noargs_method<node_next>(), METH_NOARGS, "next($self)\n--\n\n"},
    {"next_all", as_noargs_method<node_next_all>(), METH_NOARGS, "next_all($self)\n--\n\n"},
    {"prev", as_noargs_method<node_prev>(), METH_NOARGS, "prev($self)\n--\n\n"},
    {"prev_all", as_noargs_method<node_prev_all>(), METH_NOARGS, "prev_all($self)\n--\n\n"},
    {"replace", as_args_method<node_replace>(), kArgsFlags, "replace($self, text)\n--\n\n"},
    {"commit_edits", as_args_method<node_commit_edits>(), kArgsFlags, "commit_edits($self, edits)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and rich comparison are set together because CPython makes a type that defines comparison
// without a hash unhashable. The tp_new entry replaces the inherited constructor; nodes come from
// qznode_into_py.
PyType_Slot kNodeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<QzNodeRecord>)},
    {Py_tp_methods, kNodeMethods},
    {Py_tp_hash, reinterpret_cast<void*>(node_hash_slot)},
    {Py_tp_str, reinterpret_cast<void*>(node_str_slot)},
    {Py_tp_repr, reinterpret_cast<void*>(node_repr_slot)},
    {Py_tp_richcompare, reinterpret_cast<void*>(node_richcompare)},
    {Py_mp_subscript, reinterpret_cast<void*>(node_subscript_slot)},
    {0, nullptr},
};

PyType_Spec kNodeSpec = {"builtins.QzNode", sizeof(PyCell<QzNodeRecord>), 0, Py_TPFLAGS_DEFAULT, kNodeSlots};

}  // namespace

PyTypeObject* qzroot_type_object() {
  static PyTypeObject* type = nullptr;
  // Created on first use and kept for later calls. A failed creation leaves the pointer null, so
  // the next call tries again.
  if (type == nullptr) type = type_from_spec(&kRootSpec);
  return type;
}

PyTypeObject* qznode_type_object() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = type_from_spec(&kNodeSpec);
  return type;
}

PyObject* qznode_into_py(NodeMatch match, PyObject* root_obj) {
  PyTypeObject* type = nullptr;
  // `root_obj` already belongs to this function, so each way out before the record exists has to
  // release it by hand.
  try {
    type = type_object_or_fault(qznode_type_object, "QzNode");
  } catch (...) {
    py_release_ref(root_obj);
    throw;
  }
  PyObject* obj = alloc_class_instance(type);
  if (obj == nullptr) {
    py_release_ref(root_obj);
    return nullptr;
  }
  try {
    // Once this constructor finishes, the record owns `root_obj` and its destructor releases it.
    // If it throws, no destructor runs, hence the explicit release in the handler.
    new (cell_of<QzNodeRecord>(obj)->storage) QzNodeRecord(std::move(match), root_obj);
  } catch (...) {
    py_release_ref(root_obj);
    Py_DECREF(obj);
    throw;
  }
  // Set only after construction has succeeded, so the flag is true just when the storage holds a
  // real record. In the handler above the object is dropped with the flag still unset.
  cell_of<QzNodeRecord>(obj)->live = true;
  return obj;
}

namespace {

// A list of `count` QzNode objects of `root_obj`, the i-th made from
// `match_at(i)`; none (with the error set) when one cannot be made.
template <class MatchAt>
PyObject* qznode_list_of(size_t count, PyObject* root_obj, MatchAt&& match_at) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = nullptr;
    try {
      // Each item consumes one reference to the QzRoot, so a fresh one is made per node and the
      // caller's own stays untouched.
      item = qznode_into_py(match_at(i), Py_NewRef(root_obj));
    } catch (...) {
      // Slots not filled yet are null, which list deallocation accepts; the nodes already stored
      // are released with the list.
      Py_DECREF(list);
      throw;
    }
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the item, so it is not released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

PyObject* qznode_list_into_py(std::vector<NodeMatch> matches, PyObject* root_obj) {
  // Each index is asked for once, which is what makes moving the match out of the vector correct.
  return qznode_list_of(matches.size(), root_obj, [&](size_t i) { return std::move(matches[i]); });
}

PyObject* qznode_list_into_py(const std::vector<TSNode>& nodes, PyObject* root_obj) {
  // All nodes are tied to this one tree, so the TSNodes passed in must come from the QzRoot given
  // as `root_obj`.
  const ParsedRoot* parsed = &record_of<QzRootRecord>(root_obj).parsed;
  return qznode_list_of(nodes.size(), root_obj,
                        [&](size_t i) { return NodeMatch{MetaVarEnv{}, NodeRef{parsed, nodes[i]}}; });
}

RangeValue node_char_range(const QzRootRecord& root, TSNode node) {
  std::string_view src = root.parsed.source;
  uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  RangeValue r;
  // The row comes from tree-sitter, but its column counts bytes, so the column is recounted in
  // characters. In "é\nab", "b" starts at byte 4: row 1, column 1, and character index 4 - 0 - 2 +
  // 0 + 1 = 3.
  r.start = {ts_node_start_point(node).row, column_of_byte(src, start),
             char_index_of_byte(root.char_offsets, start)};
  r.end = {ts_node_end_point(node).row, column_of_byte(src, end), char_index_of_byte(root.char_offsets, end)};
  return r;
}

bool visit_siblings(const NodeRef& ref, bool forward, const std::function<bool(TSNode)>& visit) {
  std::optional<SiblingPosition> pos = node_sibling_position(ref);
  if (!pos) return false;
  if (forward) {
    for (uint32_t i = pos->index + 1; i < pos->size(); ++i)
      if (visit(pos->at(i))) return true;
  } else {
    // The test runs before the decrement, so the body sees index - 1 down to 0: from index 2 it
    // visits 1, then 0. From index 0 it visits nothing, and the unsigned counter is never used
    // after wrapping.
    for (uint32_t i = pos->index; i-- > 0;)
      if (visit(pos->at(i))) return true;
  }
  return false;
}

}  // namespace tembic::py
