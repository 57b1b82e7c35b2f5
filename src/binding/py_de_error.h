// PyObjectDeError: the error of every read of a record from Python objects
// (rules, configurations, registrations), and its conversion into the Python
// exception that the entry point raises.
//
// Kinds and the exception each becomes:
//   Python exception  the carried exception, unchanged
//   message           Exception itself, with the message
//   unsupported type  TypeError "unsupported type {}"
//   unexpected type   TypeError "unexpected type: {}"
//   non-text key      TypeError "dict keys must have type str"
//   character length  ValueError "expected a str of length 1 for char"
//
// One pointer wide, so a read result stays small. An error that carries a
// Python exception releases it through `drop_py_ref`, so dropping an error
// (a failed untagged alternative, say) is safe on any thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic::py {

class PyObjectDeError {
 public:
  enum class Kind : uint8_t { PyException, Message, UnsupportedType, UnexpectedType, NonTextKey, CharLength };

  // Takes the pending Python exception; SystemError "attempted to fetch
  // exception but none was set" when a call failed without setting one.
  static PyObjectDeError fetch();
  static PyObjectDeError message(std::string text);
  static PyObjectDeError unsupported_type(std::string type_name);
  // `text` is the type test's "'{}' object is not an instance of '{}'".
  static PyObjectDeError unexpected_type(std::string text);
  static PyObjectDeError non_text_key();
  static PyObjectDeError char_length();

  Kind kind() const { return p_->kind; }
  // The message, type name or type-test text (empty for the other kinds).
  const std::string& text() const { return p_->text; }

  // Sets the Python exception this error stands for, consuming the error.
  void raise() &&;

 private:
  struct Payload {
    Kind kind = Kind::Message;
    std::string text;
    PyObject* type = nullptr;  // owned, with value and traceback
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    ~Payload();
  };
  explicit PyObjectDeError(std::unique_ptr<Payload> p) : p_(std::move(p)) {}
  static PyObjectDeError make(Kind kind, std::string text);
  std::unique_ptr<Payload> p_;
};

static_assert(sizeof(PyObjectDeError) == sizeof(void*));

template <class T>
using PyDe = Result<T, PyObjectDeError>;
using PyDeStatus = Status<PyObjectDeError>;

// Releases one reference from any thread: at once while this thread holds
// the interpreter lock inside the module, otherwise queued for the next entry.
void drop_py_ref(PyObject* obj);

PyObjectDeError pyobject_de_error_custom(std::string text);
// "unsupported type {}" with `str()` of the type's `__qualname__`.
PyObjectDeError pyobject_de_error_unsupported_type(PyObject* qualname);
// "unsupported type unknown".
PyObjectDeError pyobject_de_error_unsupported_unknown();
// The unexpected-type error of a failed type test of `obj` against the class
// named `target` ("Mapping", "Sequence", "str", "dict").
PyObjectDeError pyobject_de_error_not_instance(PyObject* obj, const char* target);

// A message error of the buffered-value readers, which share their messages
// with the rule-document reader.
PyObjectDeError from_read_error(YamlReadError e);
template <class T>
PyDe<T> from_read(Result<T, YamlReadError> r) {
  if (!r.ok()) return fail(from_read_error(std::move(r).error()));
  return std::move(r).value();
}

// Raises `e` as its Python exception; returns null for the caller to return.
PyObject* pyobject_de_error_into_exception(PyObjectDeError e);

// The `__qualname__` of `obj`'s type as messages show it, or `fallback` when
// it cannot be read.
std::string type_qualname_of(PyObject* obj, const char* fallback = "<failed to extract type name>");

}  // namespace tembic::py
