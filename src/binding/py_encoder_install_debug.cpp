/*
 * Replaces process-wide download settings for the encoder's files with values given from Python.
 * The entry function first parses and checks all four arguments into local optionals and only then
 * calls the two hooks, so a call that raises during parsing changes no setting. An argument that
 * is None or left out reaches its hook as an empty optional.
 */
#include "binding/py_encoder_install_debug.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_frame.h"
#include "index/encoder_install/https_get.h"
#include "index/encoder_install/pinned_files.h"
#include "index/test_hooks.h"

namespace tembic::py {

namespace {

// Fills row from one tuple; on false the row may be incomplete and must not be used.
// PyTuple_GetItem returns borrowed references, so nothing is released here.
bool read_row(PyObject* item, PinnedFile& row) {
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 4) {
    PyErr_SetString(PyExc_TypeError, "each file must be a (name, url, sha256, size) tuple");
    return false;
  }
  std::string_view name, url, sha256;
  if (!to_text(PyTuple_GetItem(item, 0), name) || !to_text(PyTuple_GetItem(item, 1), url) ||
      !to_text(PyTuple_GetItem(item, 2), sha256) || !to_u64(PyTuple_GetItem(item, 3), row.size))
    return false;
  // The texts are copied into the row, which thus does not depend on the tuple that the caller
  // releases after each step.
  row.name = std::string(name);
  row.url = std::string(url);
  row.sha256 = std::string(sha256);
  return true;
}

PyObject* encoder_install_settings(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"files", "ca_file", "stall_seconds", "rate_floor"};
  static const Signature kSig = {"_encoder_install_settings", kParams, 1};
  // Parameters the caller leaves out need a defined value, hence the null start; rate_floor is
  // tested for null as well as None below.
  PyObject* arg[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::optional<std::vector<PinnedFile>> files;
  if (arg[0] != Py_None) {
    PyObject* list = PySequence_Fast(arg[0], "files must be a sequence");
    if (list == nullptr) return nullptr;
    files.emplace();
    const Py_ssize_t n = PySequence_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_GetItem(list, i);
      // The row is added before it is read, so a failed read leaves a partial row behind. That is
      // harmless, as the function then returns and files is discarded.
      const bool ok = item != nullptr && read_row(item, files->emplace_back());
      Py_XDECREF(item);
      if (!ok) {
        Py_DECREF(list);
        return nullptr;
      }
    }
    Py_DECREF(list);
    const char* const kNames[] = {"model.safetensors", "tokenizer.json", "config.json"};
    bool names_ok = files->size() == 3;
    // The size test above guards the indexing: with two files names_ok is already false and the
    // loop never starts. The names must match position by position, so the right three in another
    // order are refused too.
    for (size_t i = 0; names_ok && i < 3; ++i) names_ok = (*files)[i].name == kNames[i];
    if (!names_ok) {
      PyErr_SetString(PyExc_ValueError, "files must be model.safetensors, tokenizer.json, config.json in this order");
      return nullptr;
    }
  }
  std::optional<std::string> ca_view;
  std::optional<uint64_t> stall;
  if (!read_opt_path(arg[1], "ca_file", ca_view) || !read_opt_u64(arg[2], "stall_seconds", stall)) return nullptr;
  std::optional<RateFloor> floor;
  if (arg[3] != nullptr && arg[3] != Py_None) {
    RateFloor f;
    if (!PyTuple_Check(arg[3]) || PyTuple_Size(arg[3]) != 2) {
      PyErr_SetString(PyExc_TypeError, "rate_floor must be a (bytes_per_second, seconds) tuple");
      return nullptr;
    }
    if (!to_u64(PyTuple_GetItem(arg[3], 0), f.bytes_per_second) || !to_u64(PyTuple_GetItem(arg[3], 1), f.seconds))
      return nullptr;
    floor = f;
  }
  std::optional<std::string> ca_file;
  if (ca_view) ca_file = std::string(*ca_view);
  // No Python error is raised from here on, so both hooks are called or neither is.
  set_pinned_files_test_hook(std::move(files));
  set_https_settings_test_hook(std::move(ca_file), stall, floor);
  Py_RETURN_NONE;
}

PyMethodDef kDef = {"_encoder_install_settings", as_args_method<encoder_install_settings>(),
                    METH_VARARGS | METH_KEYWORDS,
                    "_encoder_install_settings($module, files, ca_file=None, stall_seconds=None, "
                    "rate_floor=None)\n--\n\n"
                    "Internal, for tests: replaces the encoder's pinned files, the trusted certificates, "
                    "the stall limit and the rate floor (bytes_per_second, seconds) for the process."};

}  // namespace

PyMethodDef* encoder_install_settings_def() { return &kDef; }

}  // namespace tembic::py
