// The extension module tembic_py: multi-phase initialisation whose execution
// step adds the classes and functions in their fixed order and lists each
// name in __all__, then adds the internal functions, all in one table.
#include <Python.h>

#include "binding/py_args.h"
#include "binding/py_async_debug.h"
#include "binding/py_awaitables.h"
#include "binding/py_de_debug.h"
#include "binding/py_encoder_debug.h"
#include "binding/py_encoder_dir_debug.h"
#include "binding/py_learned_debug.h"
#include "binding/py_encoder_install_debug.h"
#include "binding/py_exit.h"
#include "binding/py_frame.h"
#include "binding/py_generation_debug.h"
#include "binding/py_index.h"
#include "binding/py_node.h"
#include "binding/py_records_debug.h"
#include "binding/py_session.h"
#include "binding/py_semantic.h"
#include "binding/py_warm.h"
#include "binding/py_wordpiece_debug.h"
#include "binding/range.h"
#include "binding/register_dynamic.h"

namespace tembic::py {

namespace {

// One name of the module: a class (its type-object getter) or a function (its
// static table entry, created as a built-in function bound to the module).
struct ModuleEntry {
  const char* class_name;
  PyTypeObject* (*class_type)();
  PyMethodDef* function;
};

// Registration order: the syntax-tree classes, register_dynamic_language, the
// index record and session classes, then the index functions; each is listed
// in __all__.
const ModuleEntry kModuleEntries[] = {
    {"QzRoot", qzroot_type_object, nullptr},
    {"QzNode", qznode_type_object, nullptr},
    {"Range", range_type_object, nullptr},
    {"Pos", pos_type_object, nullptr},
    {"Edit", edit_type_object, nullptr},
    {nullptr, nullptr, register_dynamic_language_def()},
    {"NodeInfo", nodeinfo_type_object, nullptr},
    {"BuildReport", buildreport_type_object, nullptr},
    {"Index", index_type_object, nullptr},
    {nullptr, nullptr, index_build_def()},
    {nullptr, nullptr, index_build_report_def()},
    {nullptr, nullptr, index_search_def()},
    {nullptr, nullptr, index_graph_def()},
    {nullptr, nullptr, index_node_def()},
    {nullptr, nullptr, build_def()},
    {nullptr, nullptr, build_report_def()},
    {nullptr, nullptr, search_def()},
    {nullptr, nullptr, search_many_def()},
    {nullptr, nullptr, node_def()},
    {nullptr, nullptr, graph_def()},
    {nullptr, nullptr, search_ranked_def()},
    {nullptr, nullptr, tune_def()},
    {nullptr, nullptr, install_def()},
    {nullptr, nullptr, enable_def()},
    {nullptr, nullptr, semantic_install_def()},
    {nullptr, nullptr, semantic_enable_def()},
    {nullptr, nullptr, semantic_disable_def()},
    {nullptr, nullptr, index_search_ranked_def()},
    {nullptr, nullptr, index_tune_def()},
};

// Every internal function of the module, for its tests and tools: added after
// the names above, never listed in __all__, no stub; each name begins with an
// underscore. (`_tembic_resolve`, the settle callable of py_async.h, is made
// apart and is no name of the module.)
PyMethodDef* const kInternalFunctions[] = {
    de_read_def(),                   // _de_read: a Python value read by one of the value readers, as JSON
    record_to_py_def(),              // _record_to_py: native records described in JSON, converted as results are
    fail_record_object_after_def(),  // _fail_record_object_after: the n-th object the converters create fails
    wordpiece_encode_def(),          // _wordpiece_encode: the token ids of texts under a tokenizer.json
    encoder_forward_def(),           // _encoder_forward: the encoder's forward pass over weights given as bytes
    learned_embed_def(),             // _learned_embed: texts embedded by the learned embedder of an ann.model.bin
    xxh3_128_def(),                  // _xxh3_128: the 16 bytes a model's trailer holds for some data
    encoder_embed_def(),             // _encoder_embed: texts embedded through an encoder directory
    encoder_token_counts_def(),      // _encoder_token_counts: token ids per text under the position budget
    encoder_install_settings_def(),  // _encoder_install_settings: the installer's pins, certificates, limits
    generation_stamp_def(),          // _generation_stamp: the stamp of an index's live generation
    warm_index_def(),                // _warm_index: the warm-up behind the tembic-warm command (a tool)
    warm_status_def(),               // _warm_status: the status lines of the live generation's warm files
    warm_kill_at_step_def(),         // _warm_kill_at_step: the process kills itself at a step of the warm commit
    async_probe_def(),               // _async_probe: a probe job of the asynchronous pool, as an awaitable
    set_async_probe_gate_def(),      // _set_async_probe_gate: opens or closes the gate held probes wait at
    async_pool_counts_def(),         // _async_pool_counts: the pool's size, started and idle workers, probes
    fail_async_worker_starts_def(),  // _fail_async_worker_starts: the next n worker starts fail with EAGAIN
    fault_search_many_query_def(),   // _fault_search_many_query: the search_many job at a position throws
};

int append_all(PyObject* module, PyObject* name, PyObject*& all) {
  if (all == nullptr) {
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) return -1;
  }
  return PyList_Append(all, name);
}

int add_class(PyObject* module, const ModuleEntry& e, PyObject*& all) {
  PyTypeObject* type = e.class_type();
  if (type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, e.class_name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  PyObject* key = PyUnicode_FromString(e.class_name);
  if (key == nullptr) return -1;
  int rc = append_all(module, key, all);
  Py_DECREF(key);
  return rc;
}

int add_function(PyObject* module, PyMethodDef* function, PyObject*& all) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* fn = PyCMethod_New(function, module, module_name, nullptr);
  Py_DECREF(module_name);
  if (fn == nullptr) return -1;
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  int rc = -1;
  if (name != nullptr && PyObject_SetAttr(module, name, fn) == 0)
    rc = function->ml_name[0] == '_' ? 0 : append_all(module, name, all);
  Py_XDECREF(name);
  Py_DECREF(fn);
  return rc;
}

// The execution step: 0, or -1 with the exception that fails the import.
// Names added before a failure stay on the half-built module.
int tembic_py_module_body(PyObject* module) {
  return run_entry<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      set_not_instance(module, "module");
      return -1;
    }
    PyObject* all = nullptr;
    int rc = 0;
    for (const ModuleEntry& e : kModuleEntries) {
      rc = e.function != nullptr ? add_function(module, e.function, all) : add_class(module, e, all);
      if (rc < 0) break;
    }
    for (PyMethodDef* function : kInternalFunctions) {
      if (rc < 0) break;
      rc = add_function(module, function, all);
    }
    Py_XDECREF(all);
    return rc < 0 ? rc : register_exit_hook();
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tembic_py_module_body)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tembic_py",
    "A Python module implemented in native code.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tembic::py

PyMODINIT_FUNC PyInit_tembic_py(void) { return PyModuleDef_Init(&tembic::py::kModule); }
