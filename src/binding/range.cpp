/*
 * Defines the Python classes Pos, Range and Edit over native records and converts between the two
 * sides. Pos and Range are read-only values, compared and hashed by content; Edit can be changed,
 * and a borrow flag in its record keeps reads and writes from overlapping. Each class is built
 * from its spec on first use and then cached, and the into_py functions wrap a record in an
 * instance of it. Slots and accessors run inside run_entry, which is given the value Python
 * expects on failure: null for objects, -1 for hashes and setters.
 */
#include "binding/range.h"

#include <string>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_frame.h"
#include "base/siphash13.h"

namespace tembic::py {

namespace {

// ---- Pos ----------------------------------------------------------------

std::string pos_str(const PosValue& p) {
  std::string s = "(";
  s += std::to_string(p.line);
  s += ',';
  s += std::to_string(p.column);
  s += ')';
  return s;
}

std::string pos_repr(const PosValue& p) {
  // The same position gives Pos(line=2, col=5, index=40). The text says col although the attribute
  // is named column.
  std::string s = "Pos(line=";
  s += std::to_string(p.line);
  s += ", col=";
  s += std::to_string(p.column);
  s += ", index=";
  s += std::to_string(p.index);
  s += ')';
  return s;
}

bool same_pos(const PosValue& a, const PosValue& b) {
  // The index counts too, so equal line and column alone do not make two positions equal.
  return a.line == b.line && a.column == b.column && a.index == b.index;
}

PyObject* text_or_fault(const std::string& s) {
  return owned_or_fault(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyObject* u64_or_fault(uint64_t v) { return owned_or_fault(PyLong_FromUnsignedLongLong(v)); }

// The field is a template argument, so each attribute gets its own function with the plain getter
// signature and needs no closure.
template <uint64_t PosValue::*Field>
PyObject* pos_get(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] { return u64_or_fault(record_of<PosValue>(self).*Field); });
}

PyObject* pos_repr_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return text_or_fault(pos_repr(record_of<PosValue>(self))); });
}

PyObject* pos_str_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return text_or_fault(pos_str(record_of<PosValue>(self))); });
}

Py_hash_t pos_hash_slot(PyObject* self) {
  return run_entry<Py_hash_t>(-1, [&] {
    const PosValue& p = record_of<PosValue>(self);
    // Hashes exactly the fields that same_pos compares. A field added to one must be added to the
    // other, or equal positions could land in different dict slots.
    return static_cast<Py_hash_t>(siphash13_py_hash({p.line, p.column, p.index}));
  });
}

// Equality for two records of the same class; NotImplemented for any other
// operand, so Python falls back to its reflected test and identity.
template <class Record, PyTypeObject* (*TypeOf)(), bool (*Same)(const Record&, const Record&)>
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    check_compare_op(op);
    if (op == Py_EQ) {
      PyTypeObject* type = TypeOf();
      if (type == nullptr || !is_instance(other, type)) Py_RETURN_NOTIMPLEMENTED;
      return PyBool_FromLong(Same(record_of<Record>(self), record_of<Record>(other)));
    }
    if (op == Py_NE) {
      // Inequality is the negated result of the equality test, so the two cannot drift apart: 1
      // gives False, 0 gives True, and a negative result passes the error on.
      int eq = py_rich_compare_eq(self, other);
      if (eq < 0) return nullptr;
      return PyBool_FromLong(!eq);
    }
    // Ordering is not defined. When both operands answer NotImplemented to < or >, Python raises
    // TypeError.
    Py_RETURN_NOTIMPLEMENTED;
  });
}

// The null setters make the attributes read-only. The hash depends on this: a position changed
// while it is a dict key could no longer be found. The all-null entry ends the table.
PyGetSetDef kPosGetSet[] = {
    {"line", pos_get<&PosValue::line>, nullptr, "line number starting from 0", nullptr},
    {"column", pos_get<&PosValue::column>, nullptr, "column number starting from 0", nullptr},
    {"index", pos_get<&PosValue::index>, nullptr, "char offset of the position", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPosSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<PosValue>)},
    {Py_tp_getset, kPosGetSet},
    {Py_tp_hash, reinterpret_cast<void*>(pos_hash_slot)},
    {Py_tp_repr, reinterpret_cast<void*>(pos_repr_slot)},
    {Py_tp_str, reinterpret_cast<void*>(pos_str_slot)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<PosValue, pos_type_object, same_pos>)},
    {0, nullptr},
};

// The part before the dot becomes the class's __module__, the rest its name. The size must be that
// of the cell type which the dealloc slot and record_of use. Without the base-type flag, Python
// code cannot subclass it.
PyType_Spec kPosSpec = {"builtins.Pos", sizeof(PyCell<PosValue>), 0, Py_TPFLAGS_DEFAULT, kPosSlots};

// ---- Range --------------------------------------------------------------

bool same_range(const RangeValue& a, const RangeValue& b) {
  return same_pos(a.start, b.start) && same_pos(a.end, b.end);
}

template <PosValue RangeValue::*Field>
PyObject* range_get(PyObject* self, void*) {
  // The position is wrapped by pos_into_py at each read, so callers should compare the results
  // with == and not by identity.
  return run_entry<PyObject*>(nullptr, [&] { return pos_into_py(record_of<RangeValue>(self).*Field); });
}

PyObject* range_repr_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] {
    const RangeValue& r = record_of<RangeValue>(self);
    std::string s = "Range(start=";
    // Nests the position texts, as in Range(start=Pos(line=0, col=0, index=0), end=Pos(line=0,
    // col=5, index=5)).
    s += pos_repr(r.start);
    s += ", end=";
    s += pos_repr(r.end);
    s += ')';
    return text_or_fault(s);
  });
}

PyObject* range_str_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] {
    const RangeValue& r = record_of<RangeValue>(self);
    return text_or_fault(range_str(r));
  });
}

Py_hash_t range_hash_slot(PyObject* self) {
  return run_entry<Py_hash_t>(-1, [&] {
    const RangeValue& r = record_of<RangeValue>(self);
    // All six numbers go in, start before end, matching same_range; exchanging the two ends gives
    // a different input.
    return static_cast<Py_hash_t>(siphash13_py_hash(
        {r.start.line, r.start.column, r.start.index, r.end.line, r.end.column, r.end.index}));
  });
}

PyGetSetDef kRangeGetSet[] = {
    {"start", range_get<&RangeValue::start>, nullptr, "starting position of the range", nullptr},
    {"end", range_get<&RangeValue::end>, nullptr, "ending position of the range", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRangeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<RangeValue>)},
    {Py_tp_getset, kRangeGetSet},
    {Py_tp_hash, reinterpret_cast<void*>(range_hash_slot)},
    {Py_tp_repr, reinterpret_cast<void*>(range_repr_slot)},
    {Py_tp_str, reinterpret_cast<void*>(range_str_slot)},
    {Py_tp_richcompare,
     reinterpret_cast<void*>(value_richcompare<RangeValue, range_type_object, same_range>)},
    {0, nullptr},
};

PyType_Spec kRangeSpec = {"builtins.Range", sizeof(PyCell<RangeValue>), 0, Py_TPFLAGS_DEFAULT, kRangeSlots};

// ---- Edit ---------------------------------------------------------------

// An Edit's fields and its borrow flag: the number of readers, or -1 while
// one writer holds it.
struct EditRecord {
  EditValue value;
  // 0 is free, 2 means two reads overlap, -1 means a write is under way. It is a plain integer, so
  // it may only be changed by the thread that holds the interpreter lock.
  long borrow = 0;
};

constexpr const char* kMutablyBorrowed = "Already mutably borrowed";
constexpr const char* kBorrowed = "Already borrowed";

// Shared access for the length of a read.
class EditReadGuard {
 public:
  explicit EditReadGuard(EditRecord& r) : r_(r) {
    // Readers may share, so only a writer blocks. On failure ok_ stays false and the Python error
    // is set; the caller must test ok() before it touches the value.
    if (r_.borrow < 0) {
      PyErr_SetString(PyExc_RuntimeError, kMutablyBorrowed);
      return;
    }
    ++r_.borrow;
    ok_ = true;
  }
  ~EditReadGuard() {
    // Only a guard that took its share gives it back. A refused reader that decremented would turn
    // the writer's -1 into -2.
    if (ok_) --r_.borrow;
  }
  // A copy would give the same share back twice.
  EditReadGuard(const EditReadGuard&) = delete;
  EditReadGuard& operator=(const EditReadGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  EditRecord& r_;
  bool ok_ = false;
};

// Exclusive access for the length of a write.
class EditWriteGuard {
 public:
  explicit EditWriteGuard(EditRecord& r) : r_(r) {
    // Any holder blocks a write, readers and writer alike, so this guard reports the same message
    // for both.
    if (r_.borrow != 0) {
      PyErr_SetString(PyExc_RuntimeError, kBorrowed);
      return;
    }
    r_.borrow = -1;
    ok_ = true;
  }
  ~EditWriteGuard() {
    // A writer is the sole holder, so the flag goes straight back to 0 with no count to restore.
    if (ok_) r_.borrow = 0;
  }
  EditWriteGuard(const EditWriteGuard&) = delete;
  EditWriteGuard& operator=(const EditWriteGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  EditRecord& r_;
  bool ok_ = false;
};

template <uint64_t EditValue::*Field>
PyObject* edit_get_offset(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    EditRecord& r = record_of<EditRecord>(self);
    EditReadGuard guard(r);
    if (!guard.ok()) return nullptr;
    // The guard lives until the lambda returns, so the field is read and converted while writers
    // are kept out.
    return u64_or_fault(r.value.*Field);
  });
}

template <uint64_t EditValue::*Field>
int edit_set_offset(PyObject* self, PyObject* value, void* closure) {
  return run_entry<int>(-1, [&]() -> int {
    // CPython calls the setter with a null value for a del statement.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    EditRecord& r = record_of<EditRecord>(self);
    // Taken before the value is converted: should the conversion run Python code that reaches the
    // same Edit, that access meets the guard and raises instead of seeing a change halfway.
    EditWriteGuard guard(r);
    if (!guard.ok()) return -1;
    uint64_t v = 0;
    // The closure carries the attribute's name for the error text. Reading into a local first
    // leaves the old offset in place when the conversion fails.
    if (!read_u64(value, static_cast<const char*>(closure), v)) return -1;
    r.value.*Field = v;
    return 0;
  });
}

PyObject* edit_get_text(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    EditRecord& r = record_of<EditRecord>(self);
    EditReadGuard guard(r);
    if (!guard.ok()) return nullptr;
    return text_or_fault(r.value.inserted_text);
  });
}

int edit_set_text(PyObject* self, PyObject* value, void*) {
  return run_entry<int>(-1, [&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    EditRecord& r = record_of<EditRecord>(self);
    EditWriteGuard guard(r);
    if (!guard.ok()) return -1;
    std::string_view text;
    if (!read_text(value, "inserted_text", text)) return -1;
    // The view does not own its characters, so the record takes a copy that stays valid after the
    // argument is gone.
    r.value.inserted_text.assign(text);
    return 0;
  });
}

// The closure member of PyGetSetDef is a non-const void pointer, so the names are writable arrays
// and not string literals.
char kStartPosName[] = "start_pos";
char kEndPosName[] = "end_pos";

PyGetSetDef kEditGetSet[] = {
    {"start_pos", edit_get_offset<&EditValue::start_pos>, edit_set_offset<&EditValue::start_pos>,
     "The start position of the edit in character", kStartPosName},
    {"end_pos", edit_get_offset<&EditValue::end_pos>, edit_set_offset<&EditValue::end_pos>,
     "The end position of the edit in character", kEndPosName},
    {"inserted_text", edit_get_text, edit_set_text, "The text to be inserted", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no hash or comparison slot, an Edit keeps the behaviour of object: it equals only itself,
// and changing its fields does not affect its hash.
PyType_Slot kEditSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<EditRecord>)},
    {Py_tp_getset, kEditGetSet},
    {0, nullptr},
};

PyType_Spec kEditSpec = {"builtins.Edit", sizeof(PyCell<EditRecord>), 0, Py_TPFLAGS_DEFAULT, kEditSlots};

}  // namespace

PyTypeObject* pos_type_object() {
  static PyTypeObject* type = nullptr;
  // A failed creation leaves the pointer null, so the next call tries again. A created type is
  // kept for the life of the process, so every instance shares it and type checks stay valid.
  if (type == nullptr) type = type_from_spec(&kPosSpec);
  return type;
}

PyTypeObject* range_type_object() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = type_from_spec(&kRangeSpec);
  return type;
}

PyTypeObject* edit_type_object() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = type_from_spec(&kEditSpec);
  return type;
}

PyObject* pos_into_py(const PosValue& pos) {
  return make_instance<PosValue>(type_object_or_fault(pos_type_object, "Pos"), pos);
}

PyObject* range_into_py(const RangeValue& range) {
  return make_instance<RangeValue>(type_object_or_fault(range_type_object, "Range"), range);
}

std::string range_str(const RangeValue& r) {
  // Joins the short forms, so a range over the first five columns reads (0,0)-(0,5); indexes do
  // not appear.
  std::string s = pos_str(r.start);
  s += '-';
  s += pos_str(r.end);
  return s;
}

PyObject* edit_into_py(EditValue edit) {
  // A new instance starts with no borrower. The edit arrives by value and is moved in, so its text
  // is not copied a second time.
  return make_instance<EditRecord>(type_object_or_fault(edit_type_object, "Edit"),
                                   EditRecord{std::move(edit), 0});
}

bool edit_read(PyObject* obj, EditValue& out) {
  PyTypeObject* type = type_object_or_fault(edit_type_object, "Edit");
  // The type test has to come first, because record_of treats the object's memory as an EditRecord
  // without asking.
  if (!is_instance(obj, type)) {
    set_not_instance(obj, "Edit");
    return false;
  }
  EditRecord& r = record_of<EditRecord>(obj);
  EditReadGuard guard(r);
  if (!guard.ok()) return false;
  // Copies the whole value under the guard, so the caller holds no borrow afterwards and later
  // changes from Python do not reach its copy. On either failure out is left untouched.
  out = r.value;
  return true;
}

}  // namespace tembic::py
