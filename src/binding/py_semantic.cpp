/*
 * Installs, enables and disables the semantic encoder for Python. The two installing functions
 * share install_from_args, which reads the arguments under the interpreter lock, runs
 * install_semantic_variant without it and makes the result string once the lock is back. Native
 * failures travel as Result values until then, because raising a Python exception needs the lock.
 * Disabling is a plain call that removes the global setting.
 */
#include "binding/py_semantic.h"

#include "base/atomic_file.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"
#include "index/encoder_install/encoder_home.h"
#include "index/encoder_install/install_encoder.h"

namespace tembic::py {

Result<bool> parse_semantic_variant(std::string_view variant) {
  // The bool says whether the variant is f16, so false is a valid answer; callers test the Result
  // itself before reading it.
  if (variant == "semantic-f32") return false;
  if (variant == "semantic-f16") return true;
  return fail_msg("unknown variant '" + std::string(variant) + "': expected semantic-f32 or semantic-f16");
}

void print_install_notice(std::string_view notice) {
  std::string line(notice);
  line += '\n';
  (void)write_fully(2, line);  // a notice that cannot be written is dropped
}

Result<std::string> install_semantic_variant(const InstallArgs& args, bool enable, const StopRequest* stop) {
  auto f16 = parse_semantic_variant(args.variant);
  if (!f16) return fail(std::move(f16).error());
  auto model_dir = install_encoder_variant(*f16, args.root, print_install_notice, stop);
  if (!model_dir) return fail(std::move(model_dir).error());
  // The setting is written last, so a failed or stopped install leaves it as it was. If the write
  // itself fails, the call reports an error although the model directory is installed.
  if (enable) {
    if (auto written = write_global_encoder_dir(*model_dir); !written) return fail(std::move(written).error());
  }
  return model_dir;
}

bool read_install_args(const char* name, PyObject* args, PyObject* kwargs, InstallArgs& out) {
  static const char* const kParams[] = {"variant", "root"};
  const Signature sig = {name, kParams, 1};
  PyObject* arg[2] = {nullptr, nullptr};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view variant;
  std::optional<std::string> root;
  if (!read_text(arg[0], "variant", variant) || !read_opt_path(arg[1], "root", root)) return false;
  // out is filled only after both reads succeed, and it owns its texts, so the install can use
  // them without touching the Python arguments.
  out.variant = std::string(variant);
  if (root) out.root = std::string(*root);
  return true;
}

namespace {

// Reads (variant, root=None) and installs without the interpreter lock;
// null with the exception set (KeyboardInterrupt after Ctrl-C).
PyObject* install_from_args(const char* name, PyObject* args, PyObject* kwargs, bool enable) {
  InstallArgs a;
  if (!read_install_args(name, args, kwargs, a)) return nullptr;
  // A placeholder, since the Result needs some state before the lambda assigns the real one. It is
  // not read when run_interruptible returns false, where an exception is already set.
  Result<std::string> model_dir = fail_msg("");
  StopRequest stop;
  if (!run_interruptible(stop, [&] { model_dir = install_semantic_variant(a, enable, &stop); })) return nullptr;
  if (!model_dir) return runtime_error(model_dir.error().message);
  // "replace" turns path bytes that are not valid UTF-8 into U+FFFD instead of raising after a
  // finished install.
  return owned_or_fault(
      PyUnicode_DecodeUTF8(model_dir->data(), static_cast<Py_ssize_t>(model_dir->size()), "replace"));
}

PyObject* semantic_install(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return install_from_args("semantic_install", args, kwargs, false);
}

PyObject* semantic_enable(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return install_from_args("semantic_enable", args, kwargs, true);
}

PyObject* semantic_disable(PyObject* /*module*/) {
  // A failed removal raises, while False means there was nothing to remove.
  auto removed = remove_global_encoder_dir();
  if (!removed) return runtime_error(removed.error().message);
  return owned_or_fault(PyBool_FromLong(*removed ? 1 : 0));
}

PyMethodDef kSemanticInstallDef = {
    "semantic_install", as_args_method<semantic_install>(), METH_VARARGS | METH_KEYWORDS,
    "semantic_install(variant, root=None)\n--\n\n"
    "Download (or reuse) the pinned weights; returns the installed model directory."};

PyMethodDef kSemanticEnableDef = {
    "semantic_enable", as_args_method<semantic_enable>(), METH_VARARGS | METH_KEYWORDS,
    "semantic_enable(variant, root=None)\n--\n\n"
    "Install AND enable globally; returns the installed model directory."};

PyMethodDef kSemanticDisableDef = {"semantic_disable", as_noargs_method<semantic_disable>(), METH_NOARGS,
                                   "semantic_disable()\n--\n\n"
                                   "Remove the global enable; returns whether anything was enabled."};

}  // namespace

PyMethodDef* semantic_install_def() { return &kSemanticInstallDef; }
PyMethodDef* semantic_enable_def() { return &kSemanticEnableDef; }
PyMethodDef* semantic_disable_def() { return &kSemanticDisableDef; }

}  // namespace tembic::py
