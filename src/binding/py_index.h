// The synchronous index functions `index_build`, `index_build_report`,
// `index_search`, `index_graph`, `index_node`, `index_search_ranked` and
// `index_tune`, and the typed records `BuildReport` and `NodeInfo`. The
// functions give the interpreter lock back for the engine work.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "index/build_common/build_report.h"

namespace tembic::py {

// The fields of a `NodeInfo`.
struct NodeInfoRecord {
  uint64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::string signature;
  bool exported = false;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
};

// Node `id` of the generation `index_dir` names now; runs without the lock.
// Errors: the open's, or "no node with id {id}".
Result<NodeInfoRecord> find_node_info(const std::string& index_dir, uint64_t id);

// New `NodeInfo` and `BuildReport` objects (lock held); null with the error set.
PyObject* new_node_info(NodeInfoRecord&& record);
PyObject* new_build_report(const BuildReport& report);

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
