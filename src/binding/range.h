// The value classes Pos (a position as line, column and character index),
// Range (a node's start and end Pos) and Edit (a pending replacement in
// character offsets). None can be built from Python; every count is in
// characters, never bytes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

namespace tembic::py {

struct PosValue {
  uint64_t line = 0;
  uint64_t column = 0;
  uint64_t index = 0;
};

struct RangeValue {
  PosValue start;
  PosValue end;
};

struct EditValue {
  uint64_t start_pos = 0;
  uint64_t end_pos = 0;
  std::string inserted_text;
};

// The process-wide type objects (borrowed), created on first use; null with
// the creation error set.
PyTypeObject* pos_type_object();
PyTypeObject* range_type_object();
PyTypeObject* edit_type_object();

// New Python objects; null with the Python error set.
PyObject* pos_into_py(const PosValue& pos);
PyObject* range_into_py(const RangeValue& range);
PyObject* edit_into_py(EditValue edit);

// The str form of a Range: "(line,column)-(line,column)".
std::string range_str(const RangeValue& range);

// A copy of an Edit object's fields, taken under its shared borrow; false with
// the Python error set when `obj` is not an Edit or is being written.
bool edit_read(PyObject* obj, EditValue& out);

}  // namespace tembic::py
