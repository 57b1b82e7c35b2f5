/*
 * Converts Python dicts, bytes and lists into the encoder's native input, runs one forward pass
 * and converts the result back to lists of floats. The entry function reads the weights first and
 * the sequences second, so a bad weights dict is reported before the sequences are looked at.
 * Reading a tensor copies its bytes into an owner object and leaves a span on the copy in the
 * weights record. The owner must therefore live as long as the record is used. The helpers report
 * failure by false or null, with a Python error set.
 */
#include "binding/py_encoder_debug.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ann/encoder/encoder_forward.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

// The owned copies of the tensors the weights record views.
struct OwnedTensors {
  // Growing the outer vector moves the inner ones, but their heap buffers stay put, so spans taken
  // earlier remain valid. Resizing an inner vector after its span is taken would break that.
  std::vector<std::vector<float>> values;
};

// Returns a new reference that the caller must release. Whatever error the lookup raised is
// replaced by a KeyError naming the key.
PyObject* item(PyObject* dict, const char* key) {
  PyObject* v = PyMapping_GetItemString(dict, key);  // new reference
  if (v == nullptr) PyErr_Format(PyExc_KeyError, "weights need '%s'", key);
  return v;
}

bool read_number(PyObject* dict, const char* key, uint64_t& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return false;
  const bool ok = to_u64(v, out);
  Py_DECREF(v);
  return ok;
}

bool read_float(PyObject* dict, const char* key, double& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return false;
  out = PyFloat_AsDouble(v);
  Py_DECREF(v);
  // -1.0 is also a legitimate value, so it counts as a failure only when an error is pending.
  return !(out == -1.0 && PyErr_Occurred());
}

// Copies the f32 bytes under `key`, which must hold at least `min_len`
// values and, when `exact`, no more.
bool read_tensor(PyObject* dict, const char* key, uint64_t min_len, bool exact, OwnedTensors& owned,
                 std::span<const float>& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(v, &data, &size) < 0) {
    Py_DECREF(v);
    return false;
  }
  const uint64_t len = static_cast<uint64_t>(size) / 4;
  // A size that is not a multiple of 4 is refused, since the division above drops the remainder:
  // 10 bytes give len 2 with 2 bytes left over. The message states the actual size in bytes but
  // the expected size in values.
  if (size % 4 != 0 || len < min_len || (exact && len != min_len)) {
    PyErr_Format(PyExc_ValueError, "%s: %llu bytes, expected %llu values", key, static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(min_len));
    Py_DECREF(v);
    return false;
  }
  // The copy has to be made before v is released, because data points into the bytes object.
  std::vector<float>& copy = owned.values.emplace_back(len);
  std::memcpy(copy.data(), data, len * 4);  // little-endian hosts only
  Py_DECREF(v);
  out = copy;
  return true;
}

bool read_sequences(PyObject* obj, std::vector<std::vector<uint32_t>>& out) {
  PyObject* outer = PySequence_Fast(obj, "sequences must be a sequence");
  if (outer == nullptr) return false;
  const Py_ssize_t n = PySequence_Size(outer);
  bool ok = n >= 0;
  for (Py_ssize_t s = 0; ok && s < n; ++s) {
    PyObject* seq = PySequence_GetItem(outer, s);
    PyObject* inner = seq ? PySequence_Fast(seq, "each sequence must be a sequence") : nullptr;
    Py_XDECREF(seq);
    if (inner == nullptr) {
      ok = false;
      break;
    }
    std::vector<uint32_t>& ids = out.emplace_back();
    const Py_ssize_t len = PySequence_Size(inner);
    ok = len >= 0;
    for (Py_ssize_t i = 0; ok && i < len; ++i) {
      PyObject* id = PySequence_GetItem(inner, i);
      uint64_t value = 0;
      // The null test comes first so that a failed item fetch never reaches the conversion. Either
      // failure ends both loops through ok.
      ok = id != nullptr && to_u64(id, value);
      Py_XDECREF(id);
      if (ok && value > std::numeric_limits<uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "token id beyond 32 bits");
        ok = false;
      }
      // This also runs after a failed conversion, which does no harm: the function then returns
      // false and its caller drops the partial result.
      ids.push_back(static_cast<uint32_t>(value));
    }
    Py_DECREF(inner);
  }
  Py_DECREF(outer);
  return ok;
}

bool read_weights(PyObject* dict, EncoderWeights& w, OwnedTensors& owned) {
  if (!read_number(dict, "n_embd", w.n_embd) || !read_number(dict, "n_head", w.n_head) ||
      !read_number(dict, "n_inner", w.n_inner) || !read_number(dict, "vocab_size", w.vocab_size) ||
      !read_float(dict, "layer_norm_epsilon", w.layer_norm_epsilon) ||
      !read_float(dict, "rotary_emb_base", w.rotary_emb_base))
    return false;
  const uint64_t d = w.n_embd, f = w.n_inner;
  // These limits come before the products below, which keeps them far from wrapping in 64 bits: 3
  // * d * d is at most 3 * 2^32, and vocab_size * d at most 2^40.
  if (d > (1u << 16) || f > (1u << 20) || w.vocab_size > (1u << 24)) {
    PyErr_SetString(PyExc_ValueError, "architecture numbers too large for a test model");
    return false;
  }
  std::span<const float> token_types;
  if (!read_tensor(dict, "embeddings.word_embeddings.weight", w.vocab_size * d, true, owned, w.word_embeddings) ||
      !read_tensor(dict, "embeddings.token_type_embeddings.weight", d, false, owned, token_types) ||
      !read_tensor(dict, "emb_ln.weight", d, true, owned, w.emb_ln_weight) ||
      !read_tensor(dict, "emb_ln.bias", d, true, owned, w.emb_ln_bias))
    return false;
  // The token type tensor may hold more than one row, which is why it is read with exact false.
  // Only its first d values are used.
  w.token_type_row = token_types.first(d);
  PyObject* layers = item(dict, "layers");
  if (layers == nullptr) return false;
  PyObject* list = PySequence_Fast(layers, "layers must be a sequence");
  Py_DECREF(layers);
  if (list == nullptr) return false;
  const Py_ssize_t n = PySequence_Size(list);
  bool ok = n >= 0;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* layer_dict = PySequence_GetItem(list, i);
    if (layer_dict == nullptr) {
      ok = false;
      break;
    }
    EncoderLayer& l = w.layers.emplace_back();
    // The chain stops at the first bad tensor, leaving that tensor's error set. With d = 2 and f =
    // 3, the Wqkv tensor needs 12 values (48 bytes) and each mlp tensor 6 values (24 bytes).
    ok = read_tensor(layer_dict, "attn.Wqkv.weight", 3 * d * d, true, owned, l.wqkv) &&
         read_tensor(layer_dict, "attn.out_proj.weight", d * d, true, owned, l.out_proj) &&
         read_tensor(layer_dict, "norm1.weight", d, true, owned, l.norm1_weight) &&
         read_tensor(layer_dict, "norm1.bias", d, true, owned, l.norm1_bias) &&
         read_tensor(layer_dict, "norm2.weight", d, true, owned, l.norm2_weight) &&
         read_tensor(layer_dict, "norm2.bias", d, true, owned, l.norm2_bias) &&
         read_tensor(layer_dict, "mlp.fc11.weight", f * d, true, owned, l.fc11) &&
         read_tensor(layer_dict, "mlp.fc12.weight", f * d, true, owned, l.fc12) &&
         read_tensor(layer_dict, "mlp.fc2.weight", d * f, true, owned, l.fc2);
    Py_DECREF(layer_dict);
  }
  Py_DECREF(list);
  return ok;
}

PyObject* rows_to_list(const std::vector<std::vector<float>>& rows) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (out == nullptr) return nullptr;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(rows[r].size()));
    if (row == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      PyObject* v = PyFloat_FromDouble(rows[r][c]);
      if (v == nullptr) {
        Py_DECREF(row);
        Py_DECREF(out);
        return nullptr;
      }
      // PyList_SetItem takes over the reference to v, so there is no release here. On a later
      // failure, dropping the row also frees the floats already stored in it.
      PyList_SetItem(row, static_cast<Py_ssize_t>(c), v);
    }
    PyList_SetItem(out, static_cast<Py_ssize_t>(r), row);
  }
  return out;
}

PyObject* encoder_forward_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"weights", "sequences"};
  static const Signature kSig = {"_encoder_forward", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  EncoderWeights weights;
  // The spans in weights point into this object, so both stay in this scope until encoder_forward
  // has returned.
  OwnedTensors owned;
  if (!read_weights(arg[0], weights, owned)) return nullptr;
  std::vector<std::vector<uint32_t>> sequences;
  if (!read_sequences(arg[1], sequences)) return nullptr;
  auto rows = encoder_forward(weights, sequences);
  if (!rows) {
    PyErr_SetString(PyExc_RuntimeError, rows.error().message.c_str());
    return nullptr;
  }
  return rows_to_list(*rows);
}

PyMethodDef kDef = {"_encoder_forward", as_args_method<encoder_forward_entry>(), METH_VARARGS | METH_KEYWORDS,
                    "_encoder_forward($module, weights, sequences)\n--\n\nInternal, for tests: runs the encoder's "
                    "forward pass on the given weights and token-id sequences."};

}  // namespace

PyMethodDef* encoder_forward_def() { return &kDef; }

}  // namespace tembic::py
