// The synchronous index functions `index_build`, `index_build_report`,
// `index_search`, `index_graph`, `index_node`, `index_search_ranked` and
// `index_tune`, and the typed records `BuildReport` and `NodeInfo`. The
// functions give the interpreter lock back for the engine work.
#pragma once

#include <Python.h>

namespace tembic::py {

PyTypeObject* nodeinfo_type_object();
PyTypeObject* buildreport_type_object();

PyMethodDef* index_build_def();
PyMethodDef* index_build_report_def();
PyMethodDef* index_node_def();
PyMethodDef* index_search_def();
PyMethodDef* index_search_ranked_def();
PyMethodDef* index_graph_def();
PyMethodDef* index_tune_def();

}  // namespace tembic::py
