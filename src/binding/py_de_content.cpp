/*
 * Copies a Python value into a BufferedValue tree and reads paths and sizes back out of such
 * trees. py_pyobj_to_content picks a branch by type; containers go through buffer_sequence or
 * buffer_mapping, which call it again for each item, key and value, under a NestingGuard taken per
 * level. Integers are first classified by py_classify_int and then stored at their narrowest
 * width. A failed Python call is fetched from the error indicator into the returned PyDe, so
 * callers see the failure as a value.
 */
#include "binding/py_de_content.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "binding/py_de_value.h"
#include "config/yaml/content_reader.h"

namespace tembic::py {

namespace {

using K = BufferedValue::Kind;

// 2**128 and -2**127, the bounds of the wide integer forms.
PyObject* int_bound(const char* decimal, PyObject*& cell) {
  // The parsed bound is kept in the caller's static cell for later calls. A failed parse leaves
  // the cell null, so the next call tries again.
  if (cell == nullptr) cell = PyLong_FromString(decimal, nullptr, 10);
  return cell;
}

// PyNumber_ToBase formats the integer value itself, so an int subclass with its own __str__ does
// not affect the text.
PyDe<std::string> decimal_of(PyObject* obj) {
  PyRef text(PyNumber_ToBase(obj, 10));
  if (!text) return fail(PyObjectDeError::fetch());
  return py_de_string(text.get());
}

// `obj op bound` as 1 or 0; -1 with the error set.
int compare(PyObject* obj, PyObject* bound, int op) {
  // A null bound means that creating it failed with an error set; the -1 passes that on, and
  // callers need a single check.
  if (bound == nullptr) return -1;
  return PyObject_RichCompareBool(obj, bound, op);
}

PyDe<BufferedValue> narrowest(const PyIntValue& v) {
  switch (v.width) {
    case PyIntValue::Width::U64: {
      // The smallest width that holds the value wins: 300 is above 0xFF but within 0xFFFF, so it
      // is stored with 16 bits.
      uint8_t bits = v.u <= 0xFF ? 8 : v.u <= 0xFFFF ? 16 : v.u <= 0xFFFFFFFFu ? 32 : 64;
      return BufferedValue::uint(v.u, bits);
    }
    case PyIntValue::Width::I64: {
      // Only negative values arrive here, because classification tries unsigned first, so testing
      // the lower bounds is enough: -129 is below INT8_MIN and gets 16 bits.
      uint8_t bits = v.i >= INT8_MIN ? 8 : v.i >= INT16_MIN ? 16 : v.i >= INT32_MIN ? 32 : 64;
      return BufferedValue::sint(v.i, bits);
    }
    case PyIntValue::Width::U128:
    case PyIntValue::Width::I128: break;
  }
  // The 128-bit forms cannot be buffered. 2**64, for example, fails with its decimal text and "as
  // u128" in the message.
  return fail(pyobject_de_error_custom("invalid type: " + describe_int(v) + ", expected any value"));
}

// Expects bytes or a bytearray, which the caller has checked. The contents are copied with their
// length, so zero bytes survive and the result does not depend on the Python object.
PyDe<std::string> bytes_of(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return fail(PyObjectDeError::fetch());
    return std::string(data, static_cast<std::size_t>(len));
  }
  char* data = PyByteArray_AsString(obj);
  if (data == nullptr) return fail(PyObjectDeError::fetch());
  return std::string(data, static_cast<std::size_t>(PyByteArray_Size(obj)));
}

PyDe<BufferedValue> buffer_items(PySequenceAccess access) {
  std::vector<BufferedValue> items;
  // The hint only saves reallocations. Capping it at 1 MiB of elements keeps an object that
  // reports a huge length from forcing a huge allocation; the vector still grows as items really
  // arrive.
  items.reserve(std::min<std::size_t>(access.size_hint(), (1u << 20) / sizeof(BufferedValue)));
  for (;;) {
    auto item = access.next();
    if (!item.ok()) return fail(std::move(item).error());
    // next() has three outcomes: an error, handled above, an empty reference at the end, or an
    // item.
    if (!*item) break;
    auto v = py_pyobj_to_content(item->get());
    if (!v.ok()) return fail(std::move(v).error());
    items.push_back(std::move(v).value());
  }
  return BufferedValue::seq(std::move(items));
}

// A sequence of `len()` items fetched by position.
PyDe<BufferedValue> buffer_sequence(PyObject* obj) {
  auto access = py_open_sequence_reader(obj);
  if (!access.ok()) return fail(std::move(access).error());
  return buffer_items(std::move(access).value());
}

PyDe<BufferedValue> buffer_mapping(PyObject* obj) {
  std::vector<BufferedValue::Entry> entries;
  // Keys use the same converter as values, so a key may be any value that can be buffered. Pairs
  // are appended as they come, without a check for equal keys.
  auto s = py_de_map_entries(obj, py_pyobj_to_content, py_pyobj_to_content, [&](BufferedValue k, BufferedValue v) {
    entries.emplace_back(std::move(k), std::move(v));
  });
  if (!s.ok()) return fail(std::move(s).error());
  return BufferedValue::map(std::move(entries));
}

bool exact_or_subtype(PyObject* obj, PyTypeObject* type) {
  return Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type);
}

}  // namespace

// Tries unsigned 64 bits, then signed 64 bits, then compares with the 128-bit bounds. Only the
// last step needs decimal text, so ordinary integers stay cheap.
PyDe<PyIntValue> py_classify_int(PyObject* obj) {
  PyIntValue v;
  unsigned long long u = PyLong_AsUnsignedLongLong(obj);
  // All bits set is also the valid value 2**64 - 1, so it counts as a failure only when an error
  // is set as well.
  if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    v.width = PyIntValue::Width::U64;
    v.u = u;
    return v;
  }
  // A negative int raises OverflowError here just as one that is too large does, so both move on
  // to the next attempt. Other errors are returned.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fail(PyObjectDeError::fetch());
  // A leftover error would make the PyErr_Occurred test after the next conversion misread a valid
  // -1.
  PyErr_Clear();
  long long i = PyLong_AsLongLong(obj);
  if (!(i == -1 && PyErr_Occurred())) {
    v.width = PyIntValue::Width::I64;
    v.i = i;
    return v;
  }
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fail(PyObjectDeError::fetch());
  PyErr_Clear();
  static PyObject* u128_end = nullptr;
  static PyObject* i128_min = nullptr;
  int below_end = compare(obj, int_bound("340282366920938463463374607431768211456", u128_end), Py_LT);
  if (below_end < 0) return fail(PyObjectDeError::fetch());
  int at_least_min = compare(obj, int_bound("-170141183460469231731687303715884105728", i128_min), Py_GE);
  if (at_least_min < 0) return fail(PyObjectDeError::fetch());
  // The upper bound is exclusive and the lower one inclusive: 2**128 is refused, while -2**127 is
  // accepted.
  if (!below_end || !at_least_min) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    return fail(PyObjectDeError::fetch());
  }
  static PyObject* zero = nullptr;
  if (zero == nullptr) zero = PyLong_FromLong(0);
  int negative = compare(obj, zero, Py_LT);
  if (negative < 0) return fail(PyObjectDeError::fetch());
  auto decimal = decimal_of(obj);
  if (!decimal.ok()) return fail(std::move(decimal).error());
  v.width = negative ? PyIntValue::Width::I128 : PyIntValue::Width::U128;
  v.decimal = std::move(decimal).value();
  return v;
}

std::string describe_int(const PyIntValue& v) {
  switch (v.width) {
    case PyIntValue::Width::U64: return "integer `" + std::to_string(v.u) + "`";
    case PyIntValue::Width::I64: return "integer `" + std::to_string(v.i) + "`";
    case PyIntValue::Width::U128: return "integer `" + v.decimal + "` as u128";
    case PyIntValue::Width::I128: return "integer `" + v.decimal + "` as i128";
  }
  return "integer";
}

PyDe<BufferedValue> py_pyobj_to_content(PyObject* obj) {
  if (obj == Py_None) return BufferedValue::unit();
  // bool is a subclass of int, so this has to come before the integer test, or True would be
  // buffered as 1.
  if (Py_IS_TYPE(obj, &PyBool_Type)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return fail(PyObjectDeError::fetch());
    return BufferedValue::boolean(truth == 1);
  }
  if (PyLong_Check(obj)) {
    auto v = py_classify_int(obj);
    if (!v.ok()) return fail(std::move(v).error());
    return narrowest(*v);
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    // Taken before descending and held until the branch returns, so it covers the whole subtree.
    NestingGuard nest;
    if (!nest.ok()) return fail(PyObjectDeError::fetch());
    return buffer_sequence(obj);
  }
  if (PyDict_Check(obj)) {
    NestingGuard nest;
    if (!nest.ok()) return fail(PyObjectDeError::fetch());
    return buffer_mapping(obj);
  }
  // Must precede the general sequence test: str is registered as a Sequence and its items are
  // again strings, so treating it as one would never reach a leaf.
  if (PyUnicode_Check(obj)) {
    auto text = py_de_string(obj);
    if (!text.ok()) return fail(std::move(text).error());
    return BufferedValue::string(std::move(text).value());
  }
  if (PyBytes_Check(obj) || exact_or_subtype(obj, &PyByteArray_Type)) {
    auto bytes = bytes_of(obj);
    if (!bytes.ok()) return fail(std::move(bytes).error());
    return BufferedValue::bytes(std::move(bytes).value());
  }
  if (exact_or_subtype(obj, &PyFloat_Type)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return fail(PyObjectDeError::fetch());
    return BufferedValue::floating(d);
  }
  // Sets are not a collections.abc.Sequence, so without this branch they would fall through to the
  // later tests.
  if (exact_or_subtype(obj, &PyFrozenSet_Type) || exact_or_subtype(obj, &PySet_Type)) {
    NestingGuard nest;
    if (!nest.ok()) return fail(PyObjectDeError::fetch());
    return buffer_sequence(obj);
  }
  auto sequence = is_abc_sequence(obj);
  if (!sequence.ok()) return fail(std::move(sequence).error());
  if (*sequence) {
    NestingGuard nest;
    if (!nest.ok()) return fail(PyObjectDeError::fetch());
    return buffer_sequence(obj);
  }
  auto mapping = is_abc_mapping(obj);
  if (!mapping.ok()) return fail(std::move(mapping).error());
  // Reached after the sequence test, so a dataclass that is also a Sequence is buffered by its
  // items and not by its fields.
  if (*mapping || dataclass_fields_of(obj)) {
    NestingGuard nest;
    if (!nest.ok()) return fail(PyObjectDeError::fetch());
    return buffer_mapping(obj);
  }
  PyRef qualname(PyType_GetQualName(Py_TYPE(obj)));
  if (!qualname) {
    // The failed name lookup left its own error set; it is cleared because the generic error
    // returned here takes its place.
    PyErr_Clear();
    return fail(pyobject_de_error_unsupported_unknown());
  }
  return fail(pyobject_de_error_unsupported_type(qualname.get()));
}

PyObjectDeError py_invalid_type_ref(const BufferedValue& v, std::string_view expected) {
  return from_read_error(yaml_invalid_type_ref(v, expected));
}

PyDe<std::string> py_de_path_content_ref(const BufferedValue& v) {
  if (v.kind() == K::String) return v.as_text();
  if (v.kind() == K::Bytes) {
    // Text is returned as it is, but bytes have to pass the UTF-8 check first, so the result is
    // valid UTF-8 in both cases.
    if (is_valid_utf8(v.as_text())) return v.as_text();
    return fail(from_read_error(yaml_invalid_value("byte array", "path string")));
  }
  return fail(py_invalid_type_ref(v, "path string"));
}

PyDe<uint64_t> py_de_usize_content_ref(const BufferedValue& v) { return from_read(de_unsigned_content_ref(v)); }

}  // namespace tembic::py
