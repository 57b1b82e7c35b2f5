// _de_read(value, form): an internal function of the module for the tests of
// the readers of Python values. It reads `value` with one reader and returns
// the record as JSON text, or raises the reader's exception. Not part of the
// module's API (not in __all__, no stub).
//
// Forms: "rule" (a rule as the rule methods read their keyword arguments),
// "config" (a rule configuration), "content" (the buffered value tree, each
// node as [kind, value] with integer kinds such as "u8" or "i64"), "usize"
// (an unsigned size read from the buffered value) and "registration" (the
// argument of register_dynamic_language, read but not registered).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* de_read_def();

}  // namespace tembic::py
