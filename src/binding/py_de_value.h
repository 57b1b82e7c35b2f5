// The Python value reader: walking mappings, dataclass instances and
// sequences, and the direct reads of texts, characters, unsigned integers and
// lists of texts, each with the exact refusal of a wrong Python value.
//
// Every function runs with the interpreter lock held, on the calling thread,
// and keeps no Python object beyond the read. Walks follow the object's own
// order: insertion order for a dict, keys() order for another Mapping, field
// definition order for a dataclass instance.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/py_de_error.h"
#include "config/yaml/content_reader.h"

namespace tembic::py {

// One owned reference, released when the holder goes.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : obj_(owned) {}
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      drop_py_ref(obj_);
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { drop_py_ref(obj_); }

  PyObject* get() const { return obj_; }
  // Hands the reference over to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// Bounds the nesting of one read: every container a reader opens (a rule, a
// relation, a list, a buffered sequence or map) counts one level. Past the
// interpreter's recursion limit, or past kMaxPyNesting levels whatever that
// limit is, the read fails with RecursionError, so a deep or
// self-referencing value never exhausts the native stack. The bound is the
// rule-document reader's, whose readers of buffered values take several
// kilobytes of stack per level.
inline constexpr int kMaxPyNesting = 128;
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  // False when the level could not be entered; the RecursionError is pending.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// isinstance(obj, collections.abc.Mapping / Sequence). The classes are
// imported once per process. An exception from the test goes to the
// unraisable hook and the test counts as failed. A failure to import the
// classes is returned as the error.
PyDe<bool> is_abc_mapping(PyObject* obj);
PyDe<bool> is_abc_sequence(PyObject* obj);
// collections.abc.Sequence itself (borrowed, kept for the process), for
// callers that let an exception from the test propagate.
PyDe<PyObject*> abc_sequence_class();

// The instance's `__dataclass_fields__` when it has one (a lookup that raises
// counts as absent, its exception discarded).
PyRef dataclass_fields_of(PyObject* obj);

// A walk over the keys and values of a record or a name-to-value map: a
// dataclass instance (field names as keys, values from its `__dict__`, or
// from its attributes when the instance has no `__dict__`, as with
// slots=True), a dict or a collections.abc.Mapping (keys() and values()
// fetched once each as lists, len() once; never indexed with []).
class PyMappingAccess {
 public:
  // The next key (a new reference), or an empty reference at the end.
  PyDe<PyRef> next_key();
  // The value that belongs to the key handed out last.
  PyDe<PyRef> next_value();
  // Fetches and releases the value of a skipped key.
  PyDeStatus skip_value();

 private:
  friend PyDe<std::optional<PyMappingAccess>> py_open_dataclass_reader(PyObject* obj);
  friend PyDe<PyMappingAccess> py_open_mapping_reader(PyObject* obj);
  PyRef keys_;
  PyRef values_;  // the values list, or the instance's __dict__
  PyRef object_;  // a dataclass instance read through its attributes
  std::size_t key_pos_ = 0;
  std::size_t value_pos_ = 0;
  std::size_t length_ = 0;
  bool dataclass_ = false;
};

// A dataclass reader, none for an object that is no dataclass instance, or an
// error ("'{}' object is not an instance of 'dict'" when the fields or the
// `__dict__` are no dict; Python's own lookup errors).
PyDe<std::optional<PyMappingAccess>> py_open_dataclass_reader(PyObject* obj);
// A dict or Mapping reader, or "'{}' object is not an instance of 'Mapping'".
PyDe<PyMappingAccess> py_open_mapping_reader(PyObject* obj);
// The dataclass test first, then the mapping reader.
PyDe<PyMappingAccess> py_mapping_access(PyObject* obj);

// A walk over a list read directly: a list or tuple, any other
// collections.abc.Sequence (a str yields its one-character texts), else a set
// or frozenset in iteration order, else "'{}' object is not an instance of
// 'Sequence'".
class PySequenceAccess {
 public:
  // The next item (a new reference), or an empty reference at the end.
  PyDe<PyRef> next();
  // The number of items when known up front (0 for a set).
  std::size_t size_hint() const { return iterator_ ? 0 : length_; }

 private:
  friend PyDe<PySequenceAccess> py_open_sequence_reader(PyObject* obj);
  PyRef sequence_;
  PyRef iterator_;
  std::size_t pos_ = 0;
  std::size_t length_ = 0;
};
PyDe<PySequenceAccess> py_open_sequence_reader(PyObject* obj);

// A record key as field name: a str (UTF-8 view valid while `key` lives), or
// "dict keys must have type str".
PyDe<std::string_view> py_field_key(PyObject* key);
// A text: a str or subclass, else "'{}' object is not an instance of 'str'".
PyDe<std::string> py_de_string(PyObject* obj);
// The UTF-8 view of a str (valid while `obj` lives); the same refusal.
PyDe<std::string_view> py_de_string_view(PyObject* obj);
// An optional single character: None is absent; a str of exactly one code
// point; any other str "expected a str of length 1 for char".
PyDe<std::optional<char32_t>> py_de_opt_char_pyobj(PyObject* obj);
// An unsigned 64-bit integer by the interpreter's index conversion (bool
// counts as 0 or 1); its OverflowError or TypeError passes through.
PyDe<uint64_t> py_de_u64(PyObject* obj);
// A list of texts read by the sequence walk, each item by py_de_string.
PyDe<std::vector<std::string>> py_de_string_list_pyobj(PyObject* obj);

// A record that skips keys it does not know, read from a mapping: every key a
// field name (py_field_key), a key not among `names` skipped unread, a
// repeated field "duplicate field `{}`"; `set(i, value)` reads field i and
// returns a PyDeStatus. Returns the fields met, for the required checks.
template <class F>
PyDe<FieldsSeen> py_de_ignoring_record(PyObject* obj, std::span<const std::string_view> names, F&& set) {
  auto access = py_mapping_access(obj);
  if (!access.ok()) return fail(std::move(access).error());
  FieldsSeen seen(names);
  for (;;) {
    auto key = access->next_key();
    if (!key.ok()) return fail(std::move(key).error());
    if (!*key) break;
    auto name = py_field_key(key->get());
    if (!name.ok()) return fail(std::move(name).error());
    std::size_t index = 0;
    while (index < names.size() && names[index] != *name) ++index;
    if (index == names.size()) {
      if (auto s = access->skip_value(); !s.ok()) return fail(std::move(s).error());
      continue;
    }
    if (auto s = seen.mark(index); !s.ok()) return fail(from_read_error(std::move(s).error()));
    auto value = access->next_value();
    if (!value.ok()) return fail(std::move(value).error());
    if (auto s = set(index, value->get()); !s.ok()) return fail(std::move(s).error());
  }
  return seen;
}

// A walk over a mapping's entries in its order: each key read by
// `read_key(key)` and then each value by `read_value(value)` (each a PyDe of
// the item), both handed to `add(key, value)`, which resolves a repeated key.
// The first failure is returned.
template <class ReadKey, class ReadValue, class Add>
PyDeStatus py_de_map_entries(PyObject* obj, ReadKey&& read_key, ReadValue&& read_value, Add&& add) {
  auto access = py_mapping_access(obj);
  if (!access.ok()) return fail(std::move(access).error());
  for (;;) {
    auto key = access->next_key();
    if (!key.ok()) return fail(std::move(key).error());
    if (!*key) break;
    auto k = read_key(key->get());
    if (!k.ok()) return fail(std::move(k).error());
    auto value = access->next_value();
    if (!value.ok()) return fail(std::move(value).error());
    auto v = read_value(value->get());
    if (!v.ok()) return fail(std::move(v).error());
    add(std::move(k).value(), std::move(v).value());
  }
  return Unit{};
}

}  // namespace tembic::py
