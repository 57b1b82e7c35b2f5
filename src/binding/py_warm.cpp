#include "binding/py_warm.h"

#include <string>
#include <string_view>

#include "base/stop_request.h"
#include "base/utf8.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"
#include "index/warm/warm.h"

namespace tembic::py {

namespace {

// Sets `key` to `value` (owned; null when its creation failed).
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* text(std::string_view s) {
  const std::string lossy = decode_utf8_lossy(s);
  return PyUnicode_FromStringAndSize(lossy.data(), static_cast<Py_ssize_t>(lossy.size()));
}

PyObject* report_dict(const WarmReport& r) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  PyObject* files = PyList_New(static_cast<Py_ssize_t>(r.files.size()));
  bool ok = files != nullptr;
  for (size_t i = 0; ok && i < r.files.size(); ++i) {
    PyObject* name = text(r.files[i]);
    ok = name != nullptr;
    if (ok) PyList_SetItem(files, static_cast<Py_ssize_t>(i), name);
  }
  if (!ok) {
    Py_XDECREF(files);
    Py_DECREF(d);
    return nullptr;
  }
  ok = put(d, "files", files) && put(d, "generation", text(r.generation_dir)) &&
       put(d, "written", PyBool_FromLong(r.written));
  const std::pair<const char*, uint64_t> counts[] = {
      {"nodes", r.nodes},       {"documents", r.documents}, {"terms", r.terms},     {"bodies", r.bodies},
      {"files_unread", r.files_unread}, {"rows", r.rows},   {"edges", r.edges},     {"crossover", r.crossover}};
  for (const auto& [key, value] : counts) ok = ok && put(d, key, PyLong_FromUnsignedLongLong(value));
  ok = ok && put(d, "dense_rows", r.dense_rows ? PyLong_FromUnsignedLongLong(*r.dense_rows) : Py_NewRef(Py_None)) &&
       put(d, "encoder_status", r.encoder_status ? text(*r.encoder_status) : Py_NewRef(Py_None)) &&
       put(d, "seconds", PyFloat_FromDouble(r.seconds));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* warm_index_py(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "force"};
  static const Signature kSig = {"_warm_index", kParams, 1};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir;
  if (!read_path(arg[0], "index_dir", dir)) return nullptr;
  bool force = false;
  if (arg[1] != nullptr && !read_bool(arg[1], "force", force)) return nullptr;
  const std::string index_dir(dir);
  StopRequest stop;
  Result<WarmReport> report = fail_msg("");
  WarmOptions options;
  options.force = force;
  options.stop = &stop;
  if (!run_interruptible(stop, [&] { report = warm_index(index_dir, options); })) {
    // Ctrl-C after the files were put in place: the warm is done all the same.
    if (!report) return nullptr;
    PyErr_Clear();
  }
  if (!report) {
    PyObject* message = text(report.error().message);
    if (message != nullptr) {
      PyErr_SetObject(PyExc_RuntimeError, message);
      Py_DECREF(message);
    }
    return nullptr;
  }
  return owned_or_fault(report_dict(*report));
}

PyMethodDef kWarmIndexDef = {"_warm_index", as_args_method<warm_index_py>(), METH_VARARGS | METH_KEYWORDS,
                             "_warm_index($module, index_dir, force=False)\n--\n\nInternal, for the tembic-warm "
                             "command: writes the warm-up files of the index's live generation."};

}  // namespace

PyMethodDef* warm_index_def() { return &kWarmIndexDef; }

}  // namespace tembic::py
