// The rule methods of QzNode: the predicates matches, inside, has, precedes
// and follows (rule from keyword arguments) and the searches find and find_all
// (rule from a `config` dict, else from keyword arguments).
//
// Every call reads its rule, builds a matcher for the language of the node's
// QzRoot in a fresh registration (resolve_rule_env) and drops it before
// returning. No rule at all: ValueError "rule must not be empty"; a reading
// error: the reader's exception; a build error: RuntimeError with the chain
// text that begins "cannot get matcher". Matching itself raises nothing.
//
// Candidates, in the order tried: matches the node; inside its ancestors from
// the parent up; has its descendants in pre-order; precedes / follows its
// siblings after / before it, nearest first (the tree's root has none); find
// and find_all the node and then its descendants in pre-order (find_all tests
// the potential kinds before asking the matcher). Each match found is a new
// QzNode carrying the match's captures.
#pragma once

#include <Python.h>

namespace tembic::py {

PyObject* node_matches(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* node_inside(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* node_has(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* node_precedes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* node_follows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* node_find(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* node_find_all(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tembic::py
