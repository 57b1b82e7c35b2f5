#include "binding/py_encoder_dir_debug.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ann/encoder/embed_text.h"
#include "ann/encoder/encoder_model.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

// Opens the directory of the first argument with no weights step of a
// loader, and checks that the second is a list of texts.
std::unique_ptr<EncoderModel> open_with_texts(PyObject* dir_arg, PyObject* texts) {
  std::string_view dir;
  if (!read_path(dir_arg, "encoder_dir", dir)) return nullptr;
  if (!PyList_Check(texts)) {
    set_not_instance(texts, "list");
    add_param_note("texts");
    return nullptr;
  }
  auto model = open_encoder_dir(std::string(dir), [](const EncoderDirFiles&, EncoderModel&) { return Status<>(Unit{}); });
  if (!model) {
    PyErr_SetString(PyExc_ValueError, model.error().message.c_str());
    return nullptr;
  }
  return std::move(model).value();
}

PyObject* encoder_embed(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"encoder_dir", "texts"};
  static const Signature kSig = {"_encoder_embed", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::unique_ptr<EncoderModel> model = open_with_texts(arg[0], arg[1]);
  if (!model) return nullptr;
  const Py_ssize_t n = PyList_Size(arg[1]);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view text;
    if (!read_text(PyList_GetItem(arg[1], i), "texts", text)) {
      Py_DECREF(out);
      return nullptr;
    }
    auto row = embed_text(*model, text);
    if (!row) {
      PyErr_SetString(PyExc_RuntimeError, row.error().message.c_str());
      Py_DECREF(out);
      return nullptr;
    }
    // little-endian hosts only
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(row->data()),
                                                static_cast<Py_ssize_t>(row->size() * sizeof(float)));
    if (bytes == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SetItem(out, i, bytes);
  }
  return out;
}

PyObject* encoder_token_counts(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"encoder_dir", "texts"};
  static const Signature kSig = {"_encoder_token_counts", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::unique_ptr<EncoderModel> model = open_with_texts(arg[0], arg[1]);
  if (!model) return nullptr;
  const Py_ssize_t n = PyList_Size(arg[1]);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view text;
    PyObject* count = read_text(PyList_GetItem(arg[1], i), "texts", text)
                          ? PyLong_FromUnsignedLongLong(tokenize_for_encoder(*model, text))
                          : nullptr;
    if (count == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SetItem(out, i, count);
  }
  return out;
}

PyMethodDef kEmbedDef = {"_encoder_embed", as_args_method<encoder_embed>(), METH_VARARGS | METH_KEYWORDS,
                         "_encoder_embed($module, encoder_dir, texts)\n--\n\nInternal, for tests: opens an encoder "
                         "directory and returns the embedding of each text as f32 bytes."};

PyMethodDef kCountsDef = {"_encoder_token_counts", as_args_method<encoder_token_counts>(), METH_VARARGS | METH_KEYWORDS,
                          "_encoder_token_counts($module, encoder_dir, texts)\n--\n\nInternal, for tests: opens an "
                          "encoder directory and returns how many token ids each text occupies."};

}  // namespace

PyMethodDef* encoder_embed_def() { return &kEmbedDef; }
PyMethodDef* encoder_token_counts_def() { return &kCountsDef; }

}  // namespace tembic::py
