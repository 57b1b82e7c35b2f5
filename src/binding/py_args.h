// Argument reading for every function and method of the module: binding the
// positional and keyword arguments to a parameter list, then converting each
// argument, with the exact TypeError messages and the "while processing"
// note. Every reader returns false (or null) with the Python error set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tembic::py {

// A function's or method's parameter list: every parameter may be given by
// position or by keyword; the first `required` ones must be given.
struct Signature {
  const char* display_name;  // "index_build", "QzNode.field", "QzRoot.__new__"
  std::span<const char* const> params;
  size_t required;
};

// Binds `args` and `kwargs` to `sig`; `out` receives one borrowed object per
// parameter (null when absent). With `extra_kwargs`, keywords that name no
// parameter go into a new dict left there (null when there is none) instead of
// failing.
bool extract_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                       std::span<PyObject*> out, PyObject** extra_kwargs = nullptr);

// Adds the note "while processing '{param}'" to the pending exception.
void add_param_note(const char* param);

// TypeError "'{type}' object is not an instance of '{target}'", or
// "'None' is not an instance of '{target}'" for None.
void set_not_instance(PyObject* obj, const char* target);

// Conversions without note (attribute setters and other readers add theirs).
// Text: a str or a str subclass, read in place (valid while `obj` lives).
bool to_text(PyObject* obj, std::string_view& out);
// Unsigned 64-bit integer: an int or any object with __index__; Python's own
// OverflowError or TypeError otherwise.
bool to_u64(PyObject* obj, uint64_t& out);
// True/False or a NumPy boolean scalar.
bool to_bool(PyObject* obj, bool& out);
// A sequence (not a str) of 2-tuples (text, optional text).
bool to_query_pairs(PyObject* obj, std::vector<std::pair<std::string, std::optional<std::string>>>& out);
// A sequence (not a str) of texts, copied in order.
bool to_str_sequence(PyObject* obj, std::vector<std::string>& out);

// The same conversions for a parameter: on failure the note names `param`.
// An absent optional parameter (null or None) leaves `out` unset.
bool read_text(PyObject* obj, const char* param, std::string_view& out);
bool read_opt_text(PyObject* obj, const char* param, std::optional<std::string_view>& out);
// A path: a str, or an os.PathLike whose __fspath__() gives a str (read
// through os.fspath), with no NUL, which the system calls would cut it at
// (ValueError "embedded null character", as Python's own functions). Bytes,
// and an os.PathLike of bytes, are refused with a TypeError.
bool read_path(PyObject* obj, const char* param, std::string& out);
bool read_opt_path(PyObject* obj, const char* param, std::optional<std::string>& out);
// Sets ValueError "embedded null character" and returns false when `path`
// holds a NUL.
bool check_path_text(std::string_view path);
bool read_u64(PyObject* obj, const char* param, uint64_t& out);
bool read_opt_u64(PyObject* obj, const char* param, std::optional<uint64_t>& out);
bool read_bool(PyObject* obj, const char* param, bool& out);
bool read_query_pairs(PyObject* obj, const char* param,
                      std::vector<std::pair<std::string, std::optional<std::string>>>& out);
bool read_str_sequence(PyObject* obj, const char* param, std::vector<std::string>& out);
// A list (or a list subclass); the not-an-instance TypeError otherwise.
bool check_list(PyObject* obj, const char* param);

// The list of `convert(text)` for each item of `texts` (a list, see
// check_list), each read as a text of the parameter "texts"; `convert`
// returns a new reference, or null with the error set. Null with the error
// set, and everything made released, when an item or a conversion fails.
template <class F>
PyObject* list_of_text_results(PyObject* texts, F&& convert) {
  const Py_ssize_t n = PyList_Size(texts);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view text;
    PyObject* item = read_text(PyList_GetItem(texts, i), "texts", text) ? convert(text) : nullptr;
    if (item == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SetItem(out, i, item);
  }
  return out;
}

}  // namespace tembic::py
