// The awaitable methods of `Index`: `node_async`, `nodes_async`,
// `related_async`, `reachable_async`, `why_async` and `search_async`. Each
// reads its arguments as its synchronous twin does and returns an asyncio
// future of the running loop at once; the query runs on the asynchronous
// pool against the session's pinned generation, with one more count on the
// session (a copy of the generation directory for `search_async`), and the
// native answer becomes the twin's dicts and lists when the future settles.
// The twin's value checks fail the future instead of raising at the call.
#pragma once

#include <Python.h>

namespace tembic::py {

PyObject* index_node_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_nodes_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_related_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_reachable_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_why_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_search_async(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tembic::py
