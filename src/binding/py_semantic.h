// The encoder management functions `semantic_install`, `semantic_enable` and
// `semantic_disable`, and what the awaitables `install` and `enable` share
// with them: the arguments, the variant, the notices and the install itself.
// The functions keep the interpreter lock for the whole call; the
// installer's stall limit bounds how long a dead server holds it.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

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
// it: the installed model directory, or the failure's message.
Result<std::string> install_semantic_variant(const InstallArgs& args, bool enable);

PyMethodDef* semantic_install_def();
PyMethodDef* semantic_enable_def();
PyMethodDef* semantic_disable_def();

}  // namespace tembic::py
