// The module awaitables `build`, `build_report`, `search`, `search_many`,
// `node`, `graph`, `search_ranked`, `tune`, `install` and `enable`: each reads
// its arguments and returns an asyncio future at once; the work runs on the
// asynchronous pool and yields what its synchronous twin returns (an unknown
// variant of `install` and `enable` fails the future, its message led by
// "RuntimeError: ", where the twins raise it at the call). `search_many` opens its
// index on the calling thread and settles one future for the whole batch,
// with the results in query order or the first failing query's failure.
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* build_def();
PyMethodDef* build_report_def();
PyMethodDef* search_def();
PyMethodDef* search_many_def();
PyMethodDef* node_def();
PyMethodDef* graph_def();
PyMethodDef* search_ranked_def();
PyMethodDef* tune_def();
PyMethodDef* install_def();
PyMethodDef* enable_def();

}  // namespace tembic::py
