// `Index`: a session pinned to one generation of an index. `Index.open`
// resolves CURRENT once, pins that generation directory (so no commit's
// sweep removes it while the session lives) and loads its graph; every query
// of the object answers from that graph, and `search` searches that
// directory. The synchronous methods keep the interpreter lock for the whole
// call; their awaitable twins (py_session_awaitables.h) answer on the
// asynchronous pool.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "index/generation/generation.h"
#include "kg/knowledge_graph.h"

namespace tembic::py {

// What a session holds, fixed at open and shared read-only by reference
// count (the object's and any job's that reads the graph on another thread).
struct IndexSession {
  GenerationPin pin;           // released after the graph's maps
  std::string generation_dir;  // CURRENT's generation, or the index directory of a flat index
  std::string generation;      // its last component ("" when not an ordinary UTF-8 name)
  KnowledgeGraph graph;
};

PyTypeObject* index_type_object();

// The session of an `Index` object (which must be one).
const std::shared_ptr<const IndexSession>& index_session_of(PyObject* obj);

}  // namespace tembic::py
