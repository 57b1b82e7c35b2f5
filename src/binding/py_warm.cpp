/*
 * Exposes the warm-up of an index to Python, along with two functions for tests. The main path
 * reads the arguments, runs warm_index under a StopRequest and copies the report into a dict; the
 * status path loads the live generation's search index and lists its lines. The kill switch works
 * across calls: it stores a step and a signal in process-wide atomics and installs a hook, which
 * acts in a later warm-up of the same process.
 */
#include "binding/py_warm.h"

#include <csignal>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop_request.h"
#include "base/utf8.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"
#include "ann/test_hooks.h"
#include "index/generation/generation.h"
#include "index/search/searcher.h"
#include "index/warm/warm.h"

namespace tembic::py {

namespace {

// Sets `key` to `value` (owned; null when its creation failed).
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Accepting null lets callers nest the creation in the call. The error set by the failed
  // creation stays pending for the caller to return.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  // The dict takes its own reference, so this one is released whether or not the insertion worked.
  Py_DECREF(value);
  return rc == 0;
}

PyObject* text(std::string_view s) {
  // Paths and messages can hold bytes that are not UTF-8, which the strict decoding below would
  // refuse with an exception.
  const std::string lossy = decode_utf8_lossy(s);
  return PyUnicode_FromStringAndSize(lossy.data(), static_cast<Py_ssize_t>(lossy.size()));
}

// A new list of `lines`; null when its creation failed.
PyObject* text_list(const std::vector<std::string>& lines) {
  // The slots start out null, so the list must not reach Python code until the loop has filled
  // each one.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(lines.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    PyObject* line = text(lines[i]);
    if (line == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference, so the line is not released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), line);
  }
  return list;
}

PyObject* report_dict(const WarmReport& r) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The && chain stops at the first failure, so no further Python object is created while an error
  // is pending. The final check then drops the half-filled dict.
  bool ok = put(d, "files", text_list(r.files)) && put(d, "notes", text_list(r.notes)) &&
            put(d, "generation", text(r.generation_dir)) &&
       put(d, "written", PyBool_FromLong(r.written));
  const std::pair<const char*, uint64_t> counts[] = {
      {"nodes", r.nodes},       {"documents", r.documents}, {"terms", r.terms},     {"bodies", r.bodies},
      {"files_unread", r.files_unread}, {"rows", r.rows},   {"edges", r.edges},     {"crossover", r.crossover}};
  for (const auto& [key, value] : counts) ok = ok && put(d, key, PyLong_FromUnsignedLongLong(value));
  // None marks an absent value and stays distinct from a count: zero dense rows gives 0, no dense
  // count gives None.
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
  std::string dir;
  if (!read_path(arg[0], "index_dir", dir)) return nullptr;
  bool force = false;
  // Null means that force was left out, and the default of false stands.
  if (arg[1] != nullptr && !read_bool(arg[1], "force", force)) return nullptr;
  const std::string index_dir(dir);
  StopRequest stop;
  // A Result needs a value from the start; this failure is replaced when the work below assigns
  // its own.
  Result<WarmReport> report = fail_msg("");
  WarmOptions options;
  options.force = force;
  // The options keep only a pointer, so stop has to outlive the warm-up.
  options.stop = &stop;
  // Ctrl-C once the files were put in place (a signal still pending
  // included): the warm is done all the same.
  const bool uninterrupted = run_interruptible(stop, [&] { report = warm_index(index_dir, options); });
  // The report decides what an interrupt means. If the warm-up failed, the pending exception is
  // returned as it is; if it succeeded, the exception is cleared and the dict is returned.
  // PyErr_CheckSignals runs handlers still waiting, so a late signal is settled here and not after
  // the return.
  if (!uninterrupted || PyErr_CheckSignals() != 0) {
    if (!report) return nullptr;
    PyErr_Clear();
  }
  if (!report) {
    PyObject* message = text(report.error().message);
    // If even the message cannot be created, the error from that attempt is the one raised.
    if (message != nullptr) {
      PyErr_SetObject(PyExc_RuntimeError, message);
      Py_DECREF(message);
    }
    return nullptr;
  }
  return owned_or_fault(report_dict(*report));
}

// CPython takes the part of the text before the "--" line as the function's signature for help and
// inspect, so it has to agree with kParams.
PyMethodDef kWarmIndexDef = {"_warm_index", as_args_method<warm_index_py>(), METH_VARARGS | METH_KEYWORDS,
                             "_warm_index($module, index_dir, force=False)\n--\n\nInternal, for the tembic-warm "
                             "command: writes the warm-up files of the index's live generation."};

PyObject* warm_status_py(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir"};
  static const Signature kSig = {"_warm_status", kParams, 1};
  PyObject* arg[1];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string dir;
  if (!read_path(arg[0], "index_dir", dir)) return nullptr;
  const std::string gen = current_generation_dir(dir);
  Result<std::shared_ptr<const Searcher>> searcher = fail_msg("");
  {
    // The lock is given back while the files load, so nothing up to the restore may touch a Python
    // object; the path and the result are native values.
    PyThreadState* saved = PyEval_SaveThread();
    searcher = load_search_index(gen, search_index_dir(gen));
    PyEval_RestoreThread(saved);
  }
  if (!searcher) {
    PyErr_SetString(PyExc_RuntimeError, decode_utf8_lossy(searcher.error().message).c_str());
    return nullptr;
  }
  return text_list(searcher_warm_status(**searcher));
}

// Atomic because the hook reads them from inside the warm-up, which runs without the interpreter
// lock.
std::atomic<long> g_kill_step{0};
std::atomic<int> g_kill_signal{SIGKILL};

void kill_at_step(int step) {
  // With step 3 armed, calls for steps 1 and 2 return and the call for step 3 raises the signal.
  // The default SIGKILL cannot be caught, so no cleanup follows it.
  if (step == g_kill_step.load()) std::raise(g_kill_signal.load());
}

PyObject* warm_kill_at_step_py(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"step", "signal"};
  static const Signature kSig = {"_warm_kill_at_step", kParams, 1};
  PyObject* arg[2] = {nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  const long step = PyLong_AsLong(arg[0]);
  // -1 is also a number a caller can pass, so only a pending exception tells a failed conversion
  // apart.
  if (step == -1 && PyErr_Occurred()) return nullptr;
  const long signum = arg[1] != nullptr ? PyLong_AsLong(arg[1]) : SIGKILL;
  if (signum == -1 && PyErr_Occurred()) return nullptr;
  // Signal and step are stored before the hook is installed, so a newly installed hook finds both
  // in place.
  g_kill_signal.store(static_cast<int>(signum));
  g_kill_step.store(step);
  // A step of 0 or below removes the hook, which disarms an earlier call.
  set_warm_commit_step_test_hook(step > 0 ? kill_at_step : nullptr);
  Py_RETURN_NONE;
}

PyMethodDef kWarmStatusDef = {"_warm_status", as_args_method<warm_status_py>(), METH_VARARGS | METH_KEYWORDS,
                              "_warm_status($module, index_dir)\n--\n\nInternal, for tests: opens the live "
                              "generation afresh and lists the status lines of its warm files."};

PyMethodDef kWarmKillAtStepDef = {"_warm_kill_at_step", as_args_method<warm_kill_at_step_py>(),
                                  METH_VARARGS | METH_KEYWORDS,
                                  "_warm_kill_at_step($module, step, signal=9)\n--\n\nInternal, for crash tests: "
                                  "the process sends itself the signal at that step of the warm files' commit "
                                  "(0: never)."};

}  // namespace

// CPython function objects keep a pointer to their PyMethodDef, so these are static objects that
// live as long as the process.
PyMethodDef* warm_index_def() { return &kWarmIndexDef; }
PyMethodDef* warm_status_def() { return &kWarmStatusDef; }
PyMethodDef* warm_kill_at_step_def() { return &kWarmKillAtStepDef; }

}  // namespace tembic::py
