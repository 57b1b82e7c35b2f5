// register_dynamic_language: reads the whole argument, then loads every
// library and publishes the batch. The interpreter lock is held throughout,
// so two registrations never overlap.
#include "binding/register_dynamic.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_de_registration.h"
#include "binding/py_errors.h"
#include "binding/py_frame.h"
#include "base/error_chain.h"
#include "dynamic/dynamic_loader.h"

namespace tembic::py {

namespace {

// Set by the call whose batch was published: the registry is fixed from then
// on. Guarded by the interpreter lock; this function is the process's only
// publisher.
bool g_registered = false;

// The current directory, or errno.
bool current_dir(std::string& out, int& code) {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      out = buf.data();
      return true;
    }
    if (errno != ERANGE || buf.size() >= (1u << 20)) {
      code = errno;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

PyObject* register_dynamic_language(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"dict"};
  static const Signature kSig = {"register_dynamic_language", kParams, 1};
  PyObject* arg[1];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  if (!PyDict_Check(arg[0])) {
    set_not_instance(arg[0], "dict");
    add_param_note("dict");
    return nullptr;
  }
  auto configs = de_dynamic_lang_registrations_pyobj(arg[0]);
  if (!configs.ok()) return pyobject_de_error_into_exception(std::move(configs).error());
  for (const auto& [name, config] : *configs) {
    const bool clean = std::visit(
        [](const auto& path) {
          if constexpr (std::is_same_v<std::decay_t<decltype(path)>, std::string>) {
            return check_path_text(path);
          } else {
            for (const auto& [triple, library] : path)
              if (!check_path_text(library)) return false;
            return true;
          }
        },
        config.library_path);
    if (!clean) {
      add_param_note("dict");
      return nullptr;
    }
  }
  if (g_registered) {
    PyErr_SetString(PyExc_RuntimeError,
                    "dynamic languages can be registered only once per process, and they already are");
    return nullptr;
  }
  std::string cwd;
  int code = 0;
  if (!current_dir(cwd, code)) return io_error_exception(code);
  auto status = register_dynamic_languages(*configs, cwd);
  if (!status.ok())
    return error_chain_exception("registering dynamic language failed", error_chain_messages(status.error()));
  g_registered = true;
  Py_RETURN_NONE;
}

PyMethodDef kDef = {"register_dynamic_language", as_args_method<register_dynamic_language>(),
                    METH_VARARGS | METH_KEYWORDS, "register_dynamic_language(dict)\n--\n\n"};

}  // namespace

PyMethodDef* register_dynamic_language_def() { return &kDef; }

}  // namespace tembic::py
