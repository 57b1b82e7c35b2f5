/*
 * Opens Python containers as cursors and converts Python scalars to C++ values, handing failures
 * back as error results instead of leaving them to the caller to fetch. An open function picks the
 * source and snapshots its keys or length; the caller then takes a key and exactly one value, or
 * skips that value, until an empty reference marks the end. Keys and values advance through
 * separate positions, so that alternation is what keeps them paired. The cursors share no state,
 * but the abstract classes and attribute names are cached for the process, and the nesting depth
 * is counted per thread.
 */
#include "binding/py_de_value.h"

#include <algorithm>

#include "binding/py_args.h"

namespace tembic::py {

namespace {

// Per thread because the interpreter lock can change hands in the middle of a read; a common
// counter would add up the depths of unrelated reads.
thread_local int t_nesting = 0;

constexpr const char* kRecursionWhere = " while reading a Python value";

// Process-wide Python objects, filled on first use under the interpreter
// lock and kept for the life of the process.
PyObject* interned(const char* text, PyObject*& cell) {
  // If interning fails the cell stays null with the exception pending, so a later call tries
  // again.
  if (cell == nullptr) cell = PyUnicode_InternFromString(text);
  return cell;
}

PyObject* dataclass_fields_name() {
  static PyObject* cell = nullptr;
  return interned("__dataclass_fields__", cell);
}

PyObject* dict_name() {
  static PyObject* cell = nullptr;
  return interned("__dict__", cell);
}

PyDe<PyObject*> abc_class(const char* name, PyObject*& cell) {
  if (cell != nullptr) return cell;
  PyRef module(PyImport_ImportModule("collections.abc"));
  if (!module) return fail(PyObjectDeError::fetch());
  PyRef cls(PyObject_GetAttrString(module.get(), name));
  if (!cls) return fail(PyObjectDeError::fetch());
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "collections.abc.%s is not a class", name);
    return fail(PyObjectDeError::fetch());
  }
  // The import may have let another thread fill the cell meanwhile.
  if (cell == nullptr) cell = cls.release();
  // The cell owns the reference and callers only borrow it. When another thread filled the cell
  // first, `cls` still holds its own reference and releases it on return.
  return cell;
}

PyDe<bool> is_instance_reported(PyObject* obj, PyObject* cls) {
  int r = PyObject_IsInstance(obj, cls);
  if (r < 0) {
    // Reporting also clears the exception, so none is left pending while the caller carries on
    // with a plain false.
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return r == 1;
}

}  // namespace

NestingGuard::NestingGuard() {
  // The fixed bound is tested before the interpreter's: with 128 levels open, the 129th is refused
  // even if the recursion limit was raised.
  if (t_nesting >= kMaxPyNesting) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kRecursionWhere);
    return;
  }
  // The counter and ok_ change only after the interpreter has accepted the level, so a refused
  // guard has nothing to undo.
  if (Py_EnterRecursiveCall(kRecursionWhere) != 0) return;
  ++t_nesting;
  ok_ = true;
}

// Undoes exactly what a successful constructor did. Guards must end on the thread that made them,
// since both counts belong to that thread.
NestingGuard::~NestingGuard() {
  if (!ok_) return;
  --t_nesting;
  Py_LeaveRecursiveCall();
}

PyDe<bool> is_abc_mapping(PyObject* obj) {
  static PyObject* cell = nullptr;
  auto cls = abc_class("Mapping", cell);
  if (!cls.ok()) return fail(std::move(cls).error());
  return is_instance_reported(obj, *cls);
}

PyDe<PyObject*> abc_sequence_class() {
  static PyObject* cell = nullptr;
  return abc_class("Sequence", cell);
}

PyDe<bool> is_abc_sequence(PyObject* obj) {
  auto cls = abc_sequence_class();
  if (!cls.ok()) return fail(std::move(cls).error());
  return is_instance_reported(obj, *cls);
}

PyRef dataclass_fields_of(PyObject* obj) {
  PyObject* name = dataclass_fields_name();
  PyObject* fields = name != nullptr ? PyObject_GetAttr(obj, name) : nullptr;
  if (fields == nullptr) PyErr_Clear();  // any failure means: no dataclass instance
  return PyRef(fields);
}

// An empty optional means "not a dataclass, try the mapping reader"; an error means the object
// looked like a dataclass but could not be read, and no fallback follows.
PyDe<std::optional<PyMappingAccess>> py_open_dataclass_reader(PyObject* obj) {
  PyRef fields = dataclass_fields_of(obj);
  if (!fields) return std::optional<PyMappingAccess>();
  if (!PyDict_Check(fields.get())) return fail(pyobject_de_error_not_instance(fields.get(), "dict"));
  PyMappingAccess access;
  access.dataclass_ = true;
  access.keys_ = PyRef(PyDict_Keys(fields.get()));
  if (!access.keys_) return fail(PyObjectDeError::fetch());
  access.length_ = static_cast<std::size_t>(PyList_Size(access.keys_.get()));
  PyObject* name = dict_name();
  if (name == nullptr) return fail(PyObjectDeError::fetch());
  PyRef dict(PyObject_GetAttr(obj, name));
  if (!dict) {
    // An instance without __dict__ (slots=True) is read through its attributes.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(PyObjectDeError::fetch());
    PyErr_Clear();
    // Setting object_ is what makes next_value use attribute lookup; values_ stays empty in this
    // case.
    access.object_ = PyRef::borrow(obj);
  } else {
    // A dataclass type, as opposed to an instance, also has the fields attribute, but its
    // `__dict__` is a mappingproxy and is refused here.
    if (!PyDict_Check(dict.get())) return fail(pyobject_de_error_not_instance(dict.get(), "dict"));
    access.values_ = std::move(dict);
  }
  return std::optional<PyMappingAccess>(std::move(access));
}

PyDe<PyMappingAccess> py_open_mapping_reader(PyObject* obj) {
  // The dict test comes first so that ordinary dicts need neither the import nor the isinstance
  // call.
  bool is_mapping = PyDict_Check(obj);
  if (!is_mapping) {
    auto abc = is_abc_mapping(obj);
    if (!abc.ok()) return fail(std::move(abc).error());
    is_mapping = *abc;
  }
  if (!is_mapping) return fail(pyobject_de_error_not_instance(obj, "Mapping"));
  PyMappingAccess access;
  access.keys_ = PyRef(PyMapping_Keys(obj));
  if (!access.keys_) return fail(PyObjectDeError::fetch());
  // Keys and values are two separate lists matched by position, so a Mapping has to return both in
  // the same order.
  access.values_ = PyRef(PyMapping_Values(obj));
  if (!access.values_) return fail(PyObjectDeError::fetch());
  // This length, not the size of the key list, bounds the walk. If a Mapping reports 3 but lists 2
  // keys, the third next_key fails with the list's IndexError.
  Py_ssize_t len = PyMapping_Size(obj);
  if (len < 0) return fail(PyObjectDeError::fetch());
  access.length_ = static_cast<std::size_t>(len);
  return access;
}

// The order decides for a dataclass that is also a Mapping: it is read by its fields, and its
// keys() is not called.
PyDe<PyMappingAccess> py_mapping_access(PyObject* obj) {
  auto dataclass = py_open_dataclass_reader(obj);
  if (!dataclass.ok()) return fail(std::move(dataclass).error());
  if (dataclass->has_value()) return std::move(**dataclass);
  return py_open_mapping_reader(obj);
}

PyDe<PyRef> PyMappingAccess::next_key() {
  if (key_pos_ >= length_) return PyRef();
  PyObject* key = PyList_GetItem(keys_.get(), static_cast<Py_ssize_t>(key_pos_));
  if (key == nullptr) return fail(PyObjectDeError::fetch());
  ++key_pos_;
  return PyRef::borrow(key);
}

// Must be called, directly or through skip_value, once after each key. If the value of key 0 were
// left unfetched, the call after key 1 would still return value 0.
PyDe<PyRef> PyMappingAccess::next_value() {
  if (!dataclass_) {
    PyObject* value = PyList_GetItem(values_.get(), static_cast<Py_ssize_t>(value_pos_));
    if (value == nullptr) return fail(PyObjectDeError::fetch());
    ++value_pos_;
    return PyRef::borrow(value);
  }
  PyObject* key = PyList_GetItem(keys_.get(), static_cast<Py_ssize_t>(value_pos_));
  if (key == nullptr) return fail(PyObjectDeError::fetch());
  ++value_pos_;
  if (object_) {
    PyRef value(PyObject_GetAttr(object_.get(), key));
    if (!value) return fail(PyObjectDeError::fetch());
    return value;
  }
  PyObject* value = PyDict_GetItemWithError(values_.get(), key);
  if (value == nullptr) {
    // A missing key gives null without an exception, for example when a field was deleted from the
    // instance. KeyError is raised here so that fetch() has an exception to take.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return fail(PyObjectDeError::fetch());
  }
  return PyRef::borrow(value);
}

// The value is really fetched, since that moves value_pos_; a failing attribute lookup on an
// unwanted field therefore still fails the read.
PyDeStatus PyMappingAccess::skip_value() {
  auto value = next_value();
  if (!value.ok()) return fail(std::move(value).error());
  return Unit{};
}

PyDe<PySequenceAccess> py_open_sequence_reader(PyObject* obj) {
  bool is_sequence = PyList_Check(obj) || PyTuple_Check(obj);
  if (!is_sequence) {
    auto abc = is_abc_sequence(obj);
    if (!abc.ok()) return fail(std::move(abc).error());
    is_sequence = *abc;
  }
  PySequenceAccess access;
  if (is_sequence) {
    Py_ssize_t len = PySequence_Size(obj);
    if (len < 0) return fail(PyObjectDeError::fetch());
    access.sequence_ = PyRef::borrow(obj);
    access.length_ = static_cast<std::size_t>(len);
    return access;
  }
  if (PyAnySet_Check(obj)) {
    // Sets have no indexing, so they are walked by iterator, and length_ stays 0.
    access.iterator_ = PyRef(PyObject_GetIter(obj));
    if (!access.iterator_) return fail(PyObjectDeError::fetch());
    return access;
  }
  return fail(pyobject_de_error_not_instance(obj, "Sequence"));
}

PyDe<PyRef> PySequenceAccess::next() {
  if (iterator_) {
    PyRef item(PyIter_Next(iterator_.get()));
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // them apart.
    if (!item && PyErr_Occurred()) return fail(PyObjectDeError::fetch());
    return item;
  }
  if (pos_ >= length_) return PyRef();
  // The length was fixed at opening: a list that shrinks during the walk fails with IndexError,
  // and items added to it are not visited.
  PyRef item(PySequence_GetItem(sequence_.get(), static_cast<Py_ssize_t>(pos_)));
  if (!item) return fail(PyObjectDeError::fetch());
  ++pos_;
  return item;
}

namespace {

// The view points into the UTF-8 form that the str object caches, so nothing is copied. A lone
// surrogate cannot be encoded and comes back as an error.
PyDe<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &len);
  if (utf8 == nullptr) return fail(PyObjectDeError::fetch());
  return std::string_view(utf8, static_cast<std::size_t>(len));
}

}  // namespace

PyDe<std::string_view> py_field_key(PyObject* key) {
  if (!PyUnicode_Check(key)) return fail(PyObjectDeError::non_text_key());
  return utf8_of(key);
}

PyDe<std::string_view> py_de_string_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return fail(pyobject_de_error_not_instance(obj, "str"));
  return utf8_of(obj);
}

PyDe<std::string> py_de_string(PyObject* obj) {
  auto view = py_de_string_view(obj);
  if (!view.ok()) return fail(std::move(view).error());
  return std::string(*view);
}

PyDe<std::optional<char32_t>> py_de_opt_char_pyobj(PyObject* obj) {
  if (obj == Py_None) return std::optional<char32_t>();
  auto view = py_de_string_view(obj);  // also refuses a lone surrogate
  if (!view.ok()) return fail(std::move(view).error());
  // Counts code points, not bytes: "é" takes two UTF-8 bytes but passes, while "" and "ab" are
  // refused.
  if (PyUnicode_GetLength(obj) != 1) return fail(PyObjectDeError::char_length());
  Py_UCS4 c = PyUnicode_ReadChar(obj, 0);
  if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return fail(PyObjectDeError::fetch());
  return std::optional<char32_t>(static_cast<char32_t>(c));
}

PyDe<uint64_t> py_de_u64(PyObject* obj) {
  uint64_t out = 0;
  if (!to_u64(obj, out)) return fail(PyObjectDeError::fetch());
  return out;
}

PyDe<std::vector<std::string>> py_de_string_list_pyobj(PyObject* obj) {
  auto access = py_open_sequence_reader(obj);
  if (!access.ok()) return fail(std::move(access).error());
  std::vector<std::string> out;
  // A Sequence may report any length, so the hint reserves at most 1 MiB of string objects, 32768
  // of them at 32 bytes each. Longer lists simply grow as items arrive.
  out.reserve(std::min<std::size_t>(access->size_hint(), (1u << 20) / sizeof(std::string)));
  for (;;) {
    auto item = access->next();
    if (!item.ok()) return fail(std::move(item).error());
    if (!*item) break;
    auto text = py_de_string(item->get());
    if (!text.ok()) return fail(std::move(text).error());
    out.push_back(std::move(text).value());
  }
  return out;
}

}  // namespace tembic::py
