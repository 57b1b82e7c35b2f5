// The encoder management functions `semantic_install`, `semantic_enable` and
// `semantic_disable`, and what the awaitables `install` and `enable` share
// with them: the arguments, the variant, the notices and the install itself.
// The functions give the interpreter lock back while they install, taking it
// for a moment now and then to run the signal handlers: Ctrl-C ends a
// download.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_request.h"

namespace tembic::py {

// "semantic-f32" (false) or "semantic-f16" (true), compared exactly; else
// "unknown variant '{variant}': expected semantic-f32 or semantic-f16".
Result<bool> parse_semantic_variant(std::string_view variant);

// Writes the notice and a line feed to the process's native standard error.
void print_install_notice(std::string_view notice);

// The arguments (variant, root=None) of the install functions and their
// awaitable twins.
struct InstallArgs {
  std::string variant;
  std::optional<std::string> root;
};

// Reads (variant, root=None) for the function `name`; false with the
// exception set.
bool read_install_args(const char* name, PyObject* args, PyObject* kwargs, InstallArgs& out);

// The variant parsed, then installed with print_install_notice as the
// notice callback, and with `enable` the user's "encoder.dir" written naming
// it: the installed model directory, or the failure's message. A download
// ends once `stop` (possibly null) is raised. Touches no Python object.
Result<std::string> install_semantic_variant(const InstallArgs& args, bool enable,
                                             const StopRequest* stop = nullptr);

PyMethodDef* semantic_install_def();
PyMethodDef* semantic_enable_def();
PyMethodDef* semantic_disable_def();

}  // namespace tembic::py
