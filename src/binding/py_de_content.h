// Buffering a Python value into a BufferedValue (the value tree the
// rule-document reader uses too), and the readers of buffered values that the
// Python side adds to the shared ones in config/yaml.
//
// A value is classified in a fixed order, the first test that holds deciding:
// None unit; exactly bool boolean; int (narrowest unsigned of 8/16/32/64 bits,
// else narrowest signed; beyond 64 bits an "as u128"/"as i128" message, beyond
// 128 bits Python's OverflowError); list/tuple sequence; dict map; str text
// (UTF-8); bytes/bytearray byte string; float; set/frozenset sequence in
// iteration order; other collections.abc.Sequence sequence; other Mapping
// map; dataclass instance map of its fields; anything else "unsupported type
// {qualname}". Maps keep the mapping's own order; keys are buffered like
// values. The tree keeps no Python object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "binding/py_de_error.h"
#include "config/yaml/buffered_value.h"

namespace tembic::py {

PyDe<BufferedValue> py_pyobj_to_content(PyObject* obj);

// A Python int as buffering sees it: within 64 bits, or the decimal text of a
// value that only fits 128 bits.
struct PyIntValue {
  enum class Width : uint8_t { U64, I64, U128, I128 } width;
  uint64_t u = 0;
  int64_t i = 0;
  std::string decimal;  // U128 and I128
};
// Python's OverflowError for a value beyond 128 bits.
PyDe<PyIntValue> py_classify_int(PyObject* obj);
// "integer `{}`", with " as u128" or " as i128" for the wide forms.
std::string describe_int(const PyIntValue& v);

// "invalid type: {description of v}, expected {expected}".
PyObjectDeError py_invalid_type_ref(const BufferedValue& v, std::string_view expected);

// A path: a text or UTF-8 byte string ("invalid value: byte array, expected
// path string"; "invalid type: {}, expected path string"). Texts, rules and
// the other records are read from buffered values by config/yaml's readers.
PyDe<std::string> py_de_path_content_ref(const BufferedValue& v);
// An unsigned integer, or a signed one that is not negative ("invalid value:
// integer `{}`, expected usize"; "invalid type: {}, expected usize").
PyDe<uint64_t> py_de_usize_content_ref(const BufferedValue& v);

}  // namespace tembic::py
