// Rewriting from Python: QzNode.replace describes the replacement of a node's
// text as an Edit (character offsets into the whole source), and
// QzNode.commit_edits applies a sequence of edits to the node's text and
// returns the new text. The parsed text never changes.
//
// commit_edits sorts the edits by start (stable), then splices them in one
// pass; an edit that starts inside the stretch replaced by an earlier applied
// edit is dropped whole. Every edit must lie inside the node's text with its
// end not before its start, else the call raises ValueError and returns no
// text.
#pragma once

#include <Python.h>

namespace tembic::py {

// QzNode.replace(text): a new Edit over the node's extent.
PyObject* node_replace(PyObject* self, PyObject* args, PyObject* kwargs);
// QzNode.commit_edits(edits): the node's text with the edits applied.
PyObject* node_commit_edits(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tembic::py
