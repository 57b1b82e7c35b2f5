/*
 * Embeds a list of texts with a model loaded from a path, and hashes a bytes object with XXH3-128,
 * handing raw bytes back to Python in both cases. The model is loaded anew on each call and
 * dropped at its end, so no state is kept between calls.
 */
#include "binding/py_learned_debug.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ann/learned_embed.h"
#include "base/xxh3.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

PyObject* learned_embed_texts(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"path", "texts"};
  static const Signature kSig = {"_learned_embed", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view path;
  if (!read_text(arg[0], "path", path)) return nullptr;
  // Checked before the load, so a wrong `texts` is refused without reading the model file.
  if (!check_list(arg[1], "texts")) return nullptr;
  auto model = load_learned_model(std::string(path));
  if (!model) {
    PyErr_SetString(PyExc_RuntimeError, model.error().message.c_str());
    return nullptr;
  }
  // One buffer serves all texts: PyBytes_FromStringAndSize copies it before the next text
  // overwrites it. With a `dim` of 4 each result is 16 bytes long.
  std::vector<float> row(model->dim);
  return list_of_text_results(arg[1], [&](std::string_view text) {
    learned_embed(*model, text, row);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(row.data()),
                                     static_cast<Py_ssize_t>(row.size() * sizeof(float)));
  });
}

PyObject* xxh3_128_bytes(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"data"};
  static const Signature kSig = {"_xxh3_128", kParams, 1};
  PyObject* arg[1];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Because the size is asked for, data with zero bytes inside is accepted; an object that is not
  // bytes raises TypeError.
  if (PyBytes_AsStringAndSize(arg[0], &data, &size) < 0) return nullptr;
  const XXH128_hash_t h = XXH3_128bits(data, static_cast<size_t>(size));
  char trailer[16];
  std::memcpy(trailer, &h.low64, 8);  // little-endian hosts only
  // The low half comes first, so XXH128_canonicalFromHash, which writes the high half first and
  // big-endian, would give other bytes.
  std::memcpy(trailer + 8, &h.high64, 8);
  return PyBytes_FromStringAndSize(trailer, 16);
}

PyMethodDef kEmbedDef = {"_learned_embed", as_args_method<learned_embed_texts>(), METH_VARARGS | METH_KEYWORDS,
                         "_learned_embed($module, path, texts)\n--\n\nInternal, for tests: loads an ann.model.bin "
                         "and returns the f32 bytes of each text's learned embedding."};

PyMethodDef kHashDef = {"_xxh3_128", as_args_method<xxh3_128_bytes>(), METH_VARARGS | METH_KEYWORDS,
                        "_xxh3_128($module, data)\n--\n\nInternal, for tests: the 16 trailer bytes of a model "
                        "file whose other bytes are `data`."};

}  // namespace

PyMethodDef* learned_embed_def() { return &kEmbedDef; }
PyMethodDef* xxh3_128_def() { return &kHashDef; }

}  // namespace tembic::py
