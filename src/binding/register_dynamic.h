// register_dynamic_language(dict): the module function that registers
// languages whose grammars live in shared libraries.
#pragma once

#include <Python.h>

namespace tembic::py {

// The function's table entry, for the module's registration table.
PyMethodDef* register_dynamic_language_def();

}  // namespace tembic::py
