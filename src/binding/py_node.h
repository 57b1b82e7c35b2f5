// QzRoot (one parsed text: source, language, syntax tree and the table that
// turns byte offsets into character offsets) and QzNode (one node of it,
// holding a strong reference to its QzRoot). Both are immutable once made.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/py_frame.h"
#include "binding/range.h"
#include "core/meta_var_env.h"
#include "core/parsed_root.h"

namespace tembic::py {

// One non-ASCII character of a source text.
struct CharOffset {
  uint64_t char_index;
  uint64_t byte_offset;
  uint8_t byte_len;
};

// The table of the non-ASCII characters of `source`, in source order, stored
// at its exact size. `source` must be valid UTF-8.
std::vector<CharOffset> build_char_offsets(std::string_view source);
// Byte offset to character offset, and back; the identity on an empty table.
uint64_t char_index_of_byte(const std::vector<CharOffset>& table, uint64_t byte);
uint64_t byte_of_char_index(const std::vector<CharOffset>& table, uint64_t index);

struct QzRootRecord {
  ParsedRoot parsed;
  std::string filename;
  std::vector<CharOffset> char_offsets;
};

// A node with the captures of the match that produced it (none for a node
// reached by navigation) and its QzRoot.
struct QzNodeRecord {
  NodeMatch match;
  PyObject* root_obj;  // strong reference to the owning QzRoot

  QzNodeRecord(NodeMatch m, PyObject* root) : match(std::move(m)), root_obj(root) {}
  ~QzNodeRecord() { py_release_ref(root_obj); }
  QzNodeRecord(const QzNodeRecord&) = delete;
  QzNodeRecord& operator=(const QzNodeRecord&) = delete;
};

PyTypeObject* qzroot_type_object();
PyTypeObject* qznode_type_object();

// A new QzNode for `match`, taking over `root_obj` (a new reference to its
// QzRoot, released on failure); null with the Python error set.
PyObject* qznode_into_py(NodeMatch match, PyObject* root_obj);
// A new list of new QzNodes of `root_obj`'s tree, in order; null with the
// error set (the nodes already made are released).
PyObject* qznode_list_into_py(const std::vector<TSNode>& nodes, PyObject* root_obj);
// The same for matches, each node keeping the captures of its match.
PyObject* qznode_list_into_py(std::vector<NodeMatch> matches, PyObject* root_obj);

// The extent of `node` in lines, character columns and character indices.
RangeValue node_char_range(const QzRootRecord& root, TSNode node);

// Visits the siblings after (`forward`) or before `ref`, nearest first, named
// and anonymous alike, until `visit` returns true; returns whether it did.
// The tree's root has no siblings.
bool visit_siblings(const NodeRef& ref, bool forward, const std::function<bool(TSNode)>& visit);

}  // namespace tembic::py
