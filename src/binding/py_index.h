// The synchronous index functions `index_build`, `index_build_report` and
// `index_node`, and the typed records `BuildReport` and `NodeInfo` they
// return. The functions give the interpreter lock back for the engine work.
#pragma once

#include <Python.h>

namespace tembic::py {

PyTypeObject* nodeinfo_type_object();
PyTypeObject* buildreport_type_object();

PyMethodDef* index_build_def();
PyMethodDef* index_build_report_def();
PyMethodDef* index_node_def();

}  // namespace tembic::py
