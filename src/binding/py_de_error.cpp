/*
 * Builds the errors of the Python readers, carries them as values and turns them back into Python
 * exceptions. An error starts either from a pending exception through fetch or from a kind and a
 * text through make, and ends in raise, which consumes it. The helpers that ask Python for a
 * type's name clear any exception this causes, so that the error they return is the only one left.
 */
#include "binding/py_de_error.h"

#include "binding/py_frame.h"

namespace tembic::py {

void drop_py_ref(PyObject* obj) { py_release_ref(obj); }

// The three pointers are null for errors made from a text, and also after raise has handed them
// over.
PyObjectDeError::Payload::~Payload() {
  drop_py_ref(type);
  drop_py_ref(value);
  drop_py_ref(traceback);
}

PyObjectDeError PyObjectDeError::make(Kind kind, std::string text) {
  auto p = std::make_unique<Payload>();
  p->kind = kind;
  p->text = std::move(text);
  return PyObjectDeError(std::move(p));
}

PyObjectDeError PyObjectDeError::fetch() {
  auto p = std::make_unique<Payload>();
  p->kind = Kind::PyException;
  PyErr_Fetch(&p->type, &p->value, &p->traceback);
  // A null type means that no exception was pending; one is set and fetched at once, so a
  // PyException payload holds a real exception in either case.
  if (p->type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&p->type, &p->value, &p->traceback);
  }
  // A fetched value may be null or a bare argument, so it is first made an instance of its type.
  // Normalizing does not attach the traceback, which is why the next step does.
  PyErr_NormalizeException(&p->type, &p->value, &p->traceback);
  if (p->value != nullptr && p->traceback != nullptr) PyException_SetTraceback(p->value, p->traceback);
  return PyObjectDeError(std::move(p));
}

PyObjectDeError PyObjectDeError::message(std::string text) { return make(Kind::Message, std::move(text)); }
PyObjectDeError PyObjectDeError::unsupported_type(std::string type_name) {
  return make(Kind::UnsupportedType, std::move(type_name));
}
PyObjectDeError PyObjectDeError::unexpected_type(std::string text) {
  return make(Kind::UnexpectedType, std::move(text));
}
PyObjectDeError PyObjectDeError::non_text_key() { return make(Kind::NonTextKey, {}); }
PyObjectDeError PyObjectDeError::char_length() { return make(Kind::CharLength, {}); }

void PyObjectDeError::raise() && {
  // Taking the payload into a local leaves the error empty and frees the payload on each return.
  std::unique_ptr<Payload> p = std::move(p_);
  switch (p->kind) {
    case Kind::PyException:
      PyErr_Restore(p->type, p->value, p->traceback);  // steals the three
      // Without this, ~Payload would release references that now belong to the interpreter.
      p->type = p->value = p->traceback = nullptr;
      return;
    case Kind::Message: PyErr_SetString(PyExc_Exception, p->text.c_str()); return;
    case Kind::UnsupportedType:
      PyErr_SetString(PyExc_TypeError, ("unsupported type " + p->text).c_str());
      return;
    case Kind::UnexpectedType:
      PyErr_SetString(PyExc_TypeError, ("unexpected type: " + p->text).c_str());
      return;
    case Kind::NonTextKey: PyErr_SetString(PyExc_TypeError, "dict keys must have type str"); return;
    case Kind::CharLength: PyErr_SetString(PyExc_ValueError, "expected a str of length 1 for char"); return;
  }
}

PyObjectDeError pyobject_de_error_custom(std::string text) { return PyObjectDeError::message(std::move(text)); }

PyObjectDeError pyobject_de_error_unsupported_type(PyObject* qualname) {
  PyObject* shown = PyObject_Str(qualname);
  if (shown == nullptr) {
    PyErr_Clear();
    return pyobject_de_error_unsupported_unknown();
  }
  Py_ssize_t len = 0;
  // The buffer belongs to `shown`, so it is copied before the reference is dropped. Null is
  // returned for a text with no UTF-8 form, such as one with a lone surrogate.
  const char* utf8 = PyUnicode_AsUTF8AndSize(shown, &len);
  std::string text = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(len)) : std::string("unknown");
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(shown);
  return PyObjectDeError::unsupported_type(std::move(text));
}

PyObjectDeError pyobject_de_error_unsupported_unknown() { return PyObjectDeError::unsupported_type("unknown"); }

std::string type_qualname_of(PyObject* obj, const char* fallback) {
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(len)) : std::string(fallback);
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

// None is named by itself and not by its type: against "Mapping" it gives "'None' is not an
// instance of 'Mapping'", while 5 gives "'int' object is not an instance of 'Mapping'".
PyObjectDeError pyobject_de_error_not_instance(PyObject* obj, const char* target) {
  std::string text;
  if (obj == Py_None) {
    text = "'None' is not an instance of '";
  } else {
    text = "'";
    text += type_qualname_of(obj);
    text += "' object is not an instance of '";
  }
  text += target;
  text += '\'';
  return PyObjectDeError::unexpected_type(std::move(text));
}

PyObjectDeError from_read_error(YamlReadError e) { return PyObjectDeError::message(e.display()); }

PyObject* pyobject_de_error_into_exception(PyObjectDeError e) {
  std::move(e).raise();
  return nullptr;
}

}  // namespace tembic::py
