// `Index`: a session pinned to one generation of an index. `Index.open`
// resolves CURRENT once and opens that generation for search through the
// open-index cache: the Searcher it gets pins the directory (so no commit's
// sweep removes it while the session lives) and holds the graph and every
// warm-up file and switch as they were at the open. Every query of the
// object, `search` too, answers from that Searcher, whatever a warm-up or a
// tuning writes afterwards. The synchronous methods keep the interpreter
// lock for the whole call; their awaitable twins (py_session_awaitables.h)
// answer on the asynchronous pool.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "index/search/searcher.h"
#include "kg/knowledge_graph.h"

namespace tembic::py {

// What a session holds, fixed at open and shared read-only by reference
// count (the object's and any job's that reads the graph on another thread).
struct IndexSession {
  std::shared_ptr<const Searcher> searcher;  // of CURRENT's generation, or of a flat index's directory
  std::string generation;                    // its last component ("" when not an ordinary UTF-8 name)

  const KnowledgeGraph& graph() const { return searcher->graph; }
};

PyTypeObject* index_type_object();

// The session of an `Index` object (which must be one).
const std::shared_ptr<const IndexSession>& index_session_of(PyObject* obj);

}  // namespace tembic::py
