// The argument of register_dynamic_language read from Python: a dict from
// language name to registration record (a dataclass instance, dict or
// Mapping with `library_path`, `language_symbol`, `meta_var_char`,
// `expando_char` and `extensions`; other keys ignored unread). The whole
// argument is read before anything is loaded, so a bad record registers
// nothing.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/py_de_error.h"
#include "dynamic/dynamic_loader.h"

namespace tembic::py {

using DynamicLangConfigs = std::vector<std::pair<std::string, DynamicLangConfig>>;

// The records in the mapping's order; a name met again replaces the earlier
// record in its place. Names must be str.
PyDe<DynamicLangConfigs> de_dynamic_lang_registrations_pyobj(PyObject* obj);
// One record; "missing field `library_path`", then "missing field
// `extensions`" for a required field never given.
PyDe<DynamicLangConfig> de_dynamic_lang_registration_pyobj(PyObject* obj);
// One path (a str, or bytes holding UTF-8), else a map from target triple to
// path; "data did not match any variant of untagged enum LibraryPath".
PyDe<LibraryPath> de_library_path_pyobj(PyObject* obj);

}  // namespace tembic::py
