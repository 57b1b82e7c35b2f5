/*
 * Opens an encoder directory and applies one conversion to each text of a Python list, giving
 * either embedding bytes or token counts. Both entry functions parse their arguments and pass a
 * small lambda to per_text, which opens the model, keeps it alive and builds the result list. The
 * directory is opened anew on each call, and the model is destroyed when the call ends.
 */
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
  std::string dir;
  if (!read_path(dir_arg, "encoder_dir", dir)) return nullptr;
  // The list check precedes the opening, so a wrong texts argument fails without the directory
  // being read.
  if (!check_list(texts, "texts")) return nullptr;
  // The callback is the weights step. It reports success at once and leaves the model untouched.
  auto model = open_encoder_dir(std::string(dir), [](const EncoderDirFiles&, EncoderModel&) { return Status<>(Unit{}); });
  if (!model) {
    PyErr_SetString(PyExc_ValueError, model.error().message.c_str());
    return nullptr;
  }
  return std::move(model).value();
}

// The list of `convert(model, text)` for each text of `texts`, over the
// encoder directory `dir_arg` opened by open_with_texts; null with the error
// set.
template <class F>
PyObject* per_text(PyObject* dir_arg, PyObject* texts, F&& convert) {
  // The model is owned here and must outlive the list building below, since the lambda hands out a
  // plain reference to it.
  std::unique_ptr<EncoderModel> model = open_with_texts(dir_arg, texts);
  if (!model) return nullptr;
  return list_of_text_results(texts, [&](std::string_view text) { return convert(*model, text); });
}

PyObject* encoder_embed(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"encoder_dir", "texts"};
  static const Signature kSig = {"_encoder_embed", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  // The return type is spelled out because the body returns both nullptr and a PyObject*, from
  // which a lambda cannot deduce one type. The bytes object copies the floats, so row may die with
  // the lambda; a row of 4 floats becomes 16 bytes.
  return per_text(arg[0], arg[1], [](const EncoderModel& model, std::string_view text) -> PyObject* {
    auto row = embed_text(model, text);
    if (!row) {
      PyErr_SetString(PyExc_RuntimeError, row.error().message.c_str());
      return nullptr;
    }
    // little-endian hosts only
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(row->data()),
                                     static_cast<Py_ssize_t>(row->size() * sizeof(float)));
  });
}

PyObject* encoder_token_counts(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"encoder_dir", "texts"};
  static const Signature kSig = {"_encoder_token_counts", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  // Unlike the embedding lambda, this one has no error branch of its own: the count is turned
  // straight into a Python int.
  return per_text(arg[0], arg[1], [](const EncoderModel& model, std::string_view text) {
    return PyLong_FromUnsignedLongLong(tokenize_for_encoder(model, text));
  });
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
