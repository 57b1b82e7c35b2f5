// Reading the captures of the match that produced a QzNode: single captures
// (get_match and subscript), multi captures (get_multiple_matches) and
// transformed values (get_transformed). Names are given without the
// meta-variable character; nothing is matched or recomputed, and every node
// handed out is a new QzNode with empty captures.
#pragma once

#include <Python.h>

namespace tembic::py {

// QzNode.get_match(meta_var): the node bound to the name, or None.
PyObject* node_get_match(PyObject* self, PyObject* args, PyObject* kwargs);
// QzNode.get_multiple_matches(meta_var): the nodes bound to the name, in the
// order recorded; [] when it is not bound.
PyObject* node_get_multiple_matches(PyObject* self, PyObject* args, PyObject* kwargs);
// QzNode.get_transformed(meta_var): the transformed value (invalid UTF-8
// replaced by U+FFFD), or None.
PyObject* node_get_transformed(PyObject* self, PyObject* args, PyObject* kwargs);
// node[key]: as get_match, but KeyError(key) when the name is not bound.
PyObject* node_subscript_slot(PyObject* self, PyObject* key);

}  // namespace tembic::py
