// Instances of the module's classes: a Python object header followed by the
// class's native record, which the object owns and destroys with itself.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "binding/py_frame.h"

namespace tembic::py {

template <class Record>
struct PyCell {
  PyObject ob_base;
  alignas(Record) unsigned char storage[sizeof(Record)];
  bool live;  // the record was constructed (allocation zeroes it)

  Record& rec() { return *std::launder(reinterpret_cast<Record*>(storage)); }
};

template <class Record>
PyCell<Record>* cell_of(PyObject* obj) {
  return reinterpret_cast<PyCell<Record>*>(obj);
}

template <class Record>
Record& record_of(PyObject* obj) {
  return cell_of<Record>(obj)->rec();
}

// A new instance of `type` holding a Record built from `args`; null with the
// allocation error set. A throwing constructor leaves no half-made object.
template <class Record, class... Args>
PyObject* make_instance(PyTypeObject* type, Args&&... args) {
  PyObject* obj = alloc_class_instance(type);
  if (obj == nullptr) return nullptr;
  try {
    new (cell_of<Record>(obj)->storage) Record(std::forward<Args>(args)...);
  } catch (...) {
    Py_DECREF(obj);
    throw;
  }
  cell_of<Record>(obj)->live = true;
  return obj;
}

// Frees the record, then the memory through the type's own free slot.
template <class Record>
void release_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyCell<Record>* cell = cell_of<Record>(self);
  if (cell->live) {
    cell->live = false;
    cell->rec().~Record();
  }
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

template <class Record>
void dealloc_slot(PyObject* self) {
  py_trampoline_dealloc(&release_instance<Record>, self);
}

inline bool is_instance(PyObject* obj, PyTypeObject* type) {
  return Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type);
}

// Builds a class's type object from its type spec (no module, full name
// "builtins.{name}"); null with the Python error set.
inline PyTypeObject* type_from_spec(PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

}  // namespace tembic::py
