/*
 * Binds the arguments of a Python call to a native function's parameters and converts them to C++
 * values. extract_arguments runs first and fills one slot per parameter, null where the caller
 * gave nothing. The read_* functions then take a slot each: null leaves the output at the default
 * the caller put there, and a failed conversion gets a note naming the parameter. Wherever a
 * function here returns false, a Python exception is set, so callers only have to pass the failure
 * on.
 */
#include "binding/py_args.h"

#include "binding/py_de_value.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c', the wording Python uses
// for missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

void set_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// Recognizes numpy's boolean scalar by the module and name of its type, so numpy need not be
// imported or linked. A type whose `__module__` cannot be read is simply not numpy's, so that
// error is cleared and must not leak into the caller's own result.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!numpy) return false;
  std::string name = type_name_of(obj);
  return name == "bool_" || name == "bool";
}

// Copies the text, since the view from to_text points into the str object and the sequence readers
// release each item before they use its text.
bool to_owned_text(PyObject* obj, std::string& out) {
  std::string_view v;
  if (!to_text(obj, v)) return false;
  out.assign(v);
  return true;
}

}  // namespace

// Needs `out` to have a slot for every parameter. The slots receive borrowed references, valid
// only while `args` and `kwargs` live. A dict put in `extra_kwargs` is a new reference the caller
// must release; on every failure it is null again, so there is nothing to release then.
bool extract_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out,
                       PyObject** extra_kwargs) {
  const size_t n = sig.params.size();
  for (PyObject*& o : out) o = nullptr;
  if (extra_kwargs != nullptr) *extra_kwargs = nullptr;
  const std::string f = std::string(sig.display_name) + "()";

  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs < 0) return false;
  if (static_cast<size_t>(nargs) > n) {
    // The verb follows the number given, as in "f() takes from 1 to 2 positional arguments but 3
    // were given" or "f() takes 0 positional arguments but 1 was given".
    const char* verb = nargs == 1 ? "was" : "were";
    std::string msg = f + " takes ";
    if (sig.required == n)
      msg += std::to_string(n);
    else
      msg += "from " + std::to_string(sig.required) + " to " + std::to_string(n);
    msg += " positional arguments but " + std::to_string(nargs) + " " + verb + " given";
    set_type_error(msg);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // `n` stands for no match, as it is one past the last parameter. A key that is not a str
      // keeps it and is treated as an unknown name.
      size_t match = n;
      if (PyUnicode_Check(key)) {
        for (size_t i = 0; i < n; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
            match = i;
            break;
          }
        }
      }
      if (match < n) {
        // Keys of a dict are unique, so a filled slot means the same parameter was also passed by
        // position.
        if (out[match] != nullptr) {
          set_type_error(f + " got multiple values for argument '" + sig.params[match] + "'");
          if (extra_kwargs != nullptr) Py_CLEAR(*extra_kwargs);
          return false;
        }
        out[match] = value;
        continue;
      }
      if (extra_kwargs != nullptr) {
        if (*extra_kwargs == nullptr && (*extra_kwargs = PyDict_New()) == nullptr) return false;
        if (PyDict_SetItem(*extra_kwargs, key, value) < 0) {
          Py_CLEAR(*extra_kwargs);
          return false;
        }
        continue;
      }
      // The key need not be a str, so its str() form is what the message shows.
      PyObject* shown = PyObject_Str(key);
      if (shown == nullptr) return false;
      Py_ssize_t len = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(shown, &len);
      if (utf8 == nullptr) {
        Py_DECREF(shown);
        return false;
      }
      std::string msg = f + " got an unexpected keyword argument '";
      msg.append(utf8, static_cast<size_t>(len));
      msg += '\'';
      Py_DECREF(shown);
      set_type_error(msg);
      return false;
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` parameters must be present; a later slot may stay null, which the
  // read_* functions take as not given.
  for (size_t i = 0; i < sig.required; ++i)
    if (out[i] == nullptr) missing.push_back(sig.params[i]);
  if (!missing.empty()) {
    set_type_error(f + " missing " + std::to_string(missing.size()) + " required positional " +
                   (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    if (extra_kwargs != nullptr) Py_CLEAR(*extra_kwargs);
    return false;
  }
  return true;
}

// Attaches "while processing '<param>'" to the pending exception and leaves that exception
// pending. Any error raised on the way is dropped, so the caller sees the conversion error and not
// a failure of the note.
void add_param_note(const char* param) {
  PyObject *type, *value, *tb;
  // The error is taken out of the interpreter first, because the calls below must not run with an
  // exception pending. PyErr_Restore puts it back and takes over all three references, so none is
  // released here.
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    // Normalizing makes an exception instance but does not give it the traceback, which has to be
    // set by hand.
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
    if (note != nullptr) {
      PyObject* add = PyObject_GetAttrString(value, "add_note");
      if (add != nullptr) {
        PyObject* r = PyObject_CallFunctionObjArgs(add, note, nullptr);
        Py_XDECREF(r);
        Py_DECREF(add);
      }
      Py_DECREF(note);
    }
    PyErr_Clear();  // an interpreter without notes raises the error as it is
  }
  PyErr_Restore(type, value, tb);
}

void set_not_instance(PyObject* obj, const char* target) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  std::string name = type_name_of(obj);
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), target);
}

// The view points at the UTF-8 form cached inside the str object, so it lasts only as long as
// `obj` does. A str with a lone surrogate has no UTF-8 form and fails with the encoding error set.
bool to_text(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    set_not_instance(obj, "str");
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) return false;
  out = std::string_view(utf8, static_cast<size_t>(len));
  return true;
}

bool to_u64(PyObject* obj, uint64_t& out) {
  // Accepts int and whatever offers `__index__`; a float is refused instead of being truncated.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error value equals 2^64 - 1, which is also a valid result, so only a pending exception
  // tells them apart. A negative or larger number raises OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// Takes True, False and numpy's boolean only; 1, 0 or other truthy objects are refused, so a
// misplaced argument does not pass as a flag.
bool to_bool(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (obj != Py_None && is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  set_not_instance(obj, "bool");
  return false;
}

namespace {

// The length of `obj` when it is a sequence other than a str (a str would
// read as a sequence of one-character texts); -1 with the error set when
// not, `str_message` being the error for a str.
Py_ssize_t non_str_sequence_size(PyObject* obj, const char* str_message) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, str_message);
    return -1;
  }
  auto seq_type = abc_sequence_class();
  if (!seq_type.ok()) {
    pyobject_de_error_into_exception(std::move(seq_type).error());
    return -1;
  }
  int is_seq = PyObject_IsInstance(obj, *seq_type);
  if (is_seq < 0) return -1;
  if (is_seq == 0) {
    set_not_instance(obj, "Sequence");
    return -1;
  }
  return PySequence_Size(obj);
}

}  // namespace

// Each item must be a tuple of exactly two: a str, then a str or None, where None becomes an empty
// optional. The pairs are collected apart and moved to `out` at the end, so a bad item leaves
// `out` as it was.
bool to_query_pairs(PyObject* obj, std::vector<std::pair<std::string, std::optional<std::string>>>& out) {
  const Py_ssize_t n = non_str_sequence_size(obj, "a str cannot be read as a sequence of (query, expected) pairs");
  if (n < 0) return false;
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  pairs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // This is a new reference, while the two members read from the tuple are borrowed from it. The
    // item is therefore released only after both texts are copied, on the failing path as well.
    // Should the sequence have shrunk since its size was taken, the access fails with an
    // exception.
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    bool ok = false;
    if (!PyTuple_Check(item)) {
      set_not_instance(item, "tuple");
    } else if (Py_ssize_t len = PyTuple_Size(item); len != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", len);
    } else {
      std::pair<std::string, std::optional<std::string>> pair;
      PyObject* second = PyTuple_GetItem(item, 1);
      if (to_owned_text(PyTuple_GetItem(item, 0), pair.first)) {
        if (second == Py_None) {
          ok = true;
        } else {
          std::string text;
          ok = to_owned_text(second, text);
          if (ok) pair.second = std::move(text);
        }
      }
      if (ok) pairs.push_back(std::move(pair));
    }
    Py_DECREF(item);
    if (!ok) return false;
  }
  out = std::move(pairs);
  return true;
}

bool to_str_sequence(PyObject* obj, std::vector<std::string>& out) {
  const Py_ssize_t n = non_str_sequence_size(obj, "a str cannot be read as a sequence of str");
  if (n < 0) return false;
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    std::string text;
    // The text is copied before the item is released, since a sequence may create its items on
    // demand and hold no reference of its own.
    bool ok = to_owned_text(item, text);
    Py_DECREF(item);
    if (!ok) return false;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return true;
}

// On success the view borrows from `obj`, so the argument has to outlive its use.
bool read_text(PyObject* obj, const char* param, std::string_view& out) {
  if (obj == nullptr) return true;
  if (to_text(obj, out)) return true;
  add_param_note(param);
  return false;
}

// None counts the same as an argument not given: `out` keeps what it held.
bool read_opt_text(PyObject* obj, const char* param, std::optional<std::string_view>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  std::string_view v;
  if (!read_text(obj, param, v)) return false;
  out = v;
  return true;
}

// A C call would stop at the null character and open another path: "a\0b" would be taken as "a".
bool check_path_text(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null character");
  return false;
}

namespace {

constexpr const char* kPathTypes = "'str' or 'os.PathLike[str]'";

// The path text of `obj` (see read_path), without the note.
bool to_path(PyObject* obj, std::string& out) {
  std::string_view text;
  if (PyUnicode_Check(obj)) {
    if (!to_text(obj, text)) return false;
    out.assign(text);
    return check_path_text(out);
  }
  // The method is looked up on the type, as the os.PathLike protocol does, so an attribute set on
  // one instance does not count. bytes and bytearray are ruled out by name and get the same
  // message as any other wrong type.
  const bool path_like = !PyBytes_Check(obj) && !PyByteArray_Check(obj) &&
                         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__") == 1;
  if (!path_like) {
    if (obj == Py_None) {
      PyErr_Format(PyExc_TypeError, "'None' is not an instance of %s", kPathTypes);
    } else {
      std::string name = type_name_of(obj);
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of %s", name.c_str(), kPathTypes);
    }
    return false;
  }
  PyObject* fs = PyOS_FSPath(obj);
  if (fs == nullptr) return false;
  bool ok = false;
  // `__fspath__` may lawfully return bytes, which PyOS_FSPath lets through, so the result is
  // checked again.
  if (PyUnicode_Check(fs)) {
    ok = to_text(fs, text);
    // The copy must come before `fs` is released, as the view points into it.
    if (ok) out.assign(text);
  } else {
    std::string name = type_name_of(obj);
    PyErr_Format(PyExc_TypeError, "'%s' object is an os.PathLike of bytes, not of str", name.c_str());
  }
  Py_DECREF(fs);
  return ok && check_path_text(out);
}

}  // namespace

// On failure `out` may already hold the refused text, since the null character is looked for after
// the copy. read_opt_path avoids this by reading into a local.
bool read_path(PyObject* obj, const char* param, std::string& out) {
  if (obj == nullptr) return true;
  if (to_path(obj, out)) return true;
  add_param_note(param);
  return false;
}

bool read_opt_path(PyObject* obj, const char* param, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  std::string v;
  if (!read_path(obj, param, v)) return false;
  out = std::move(v);
  return true;
}

bool read_u64(PyObject* obj, const char* param, uint64_t& out) {
  if (obj == nullptr) return true;
  if (to_u64(obj, out)) return true;
  add_param_note(param);
  return false;
}

// Keeps an explicit 0 apart from None: 0 sets `out` to 0, None leaves it alone.
bool read_opt_u64(PyObject* obj, const char* param, std::optional<uint64_t>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  uint64_t v = 0;
  if (!read_u64(obj, param, v)) return false;
  out = v;
  return true;
}

bool read_bool(PyObject* obj, const char* param, bool& out) {
  if (obj == nullptr) return true;
  if (to_bool(obj, out)) return true;
  add_param_note(param);
  return false;
}

bool read_query_pairs(PyObject* obj, const char* param,
                      std::vector<std::pair<std::string, std::optional<std::string>>>& out) {
  if (obj == nullptr) return true;
  if (to_query_pairs(obj, out)) return true;
  add_param_note(param);
  return false;
}

bool read_str_sequence(PyObject* obj, const char* param, std::vector<std::string>& out) {
  if (obj == nullptr) return true;
  if (to_str_sequence(obj, out)) return true;
  add_param_note(param);
  return false;
}

// Unlike the readers above, this one does not accept null, so it may be called only for an
// argument that was given. It checks the list itself and not its items.
bool check_list(PyObject* obj, const char* param) {
  if (PyList_Check(obj)) return true;
  set_not_instance(obj, "list");
  add_param_note(param);
  return false;
}

}  // namespace tembic::py
