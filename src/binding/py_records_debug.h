// Internal functions of the module for the tests of the result converters;
// not part of the module's API (not in __all__, no stub).
//
// _record_to_py(kind, spec): builds native records from `spec`, a JSON text
// in the records' own field names, and converts them. Kinds: "node", "nodes", "hits", "ranked", "tune",
// "related", "reach" and "why". A conversion failure raises RuntimeError
// "serialize record: ...", as the index functions do.
//
// _fail_record_object_after(n): arms the converters' failure point (see
// set_record_failure_test_hook, binding/test_hooks.h); a negative n disarms
// it.
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* record_to_py_def();
PyMethodDef* fail_record_object_after_def();

}  // namespace tembic::py
