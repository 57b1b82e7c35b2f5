/*
 * Offers Python a function that loads an index's graph from a directory and returns its generation
 * stamp as an integer. Refused arguments return null at once, a failed load becomes RuntimeError,
 * and a failed integer creation becomes a fault.
 */
#include "binding/py_generation_debug.h"

#include <string>
#include <string_view>

#include "ann/generation_stamp.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"
#include "index/generation/graph_load.h"

namespace tembic::py {

namespace {

PyObject* generation_stamp_of(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir"};
  static const Signature kSig = {"_generation_stamp", kParams, 1};
  // Holds one slot per name in `kParams`; the count in `kSig` must change together with both.
  PyObject* arg[1];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string dir;
  if (!read_path(arg[0], "index_dir", dir)) return nullptr;
  Result<KnowledgeGraph> graph = load_graph(std::string(dir));
  if (!graph) {
    PyErr_SetString(PyExc_RuntimeError, graph.error().message.c_str());
    return nullptr;
  }
  return owned_or_fault(PyLong_FromUnsignedLongLong(generation_stamp(*graph)));
}

// Both flags are needed because the entry behind the cast takes three parameters: self, args and
// kwargs.
PyMethodDef kStampDef = {"_generation_stamp", as_args_method<generation_stamp_of>(), METH_VARARGS | METH_KEYWORDS,
                         "_generation_stamp($module, index_dir)\n--\n\nInternal, for tests: the stamp of the "
                         "index's live generation."};

}  // namespace

PyMethodDef* generation_stamp_def() { return &kStampDef; }

}  // namespace tembic::py
