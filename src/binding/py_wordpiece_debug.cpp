/*
 * Runs the encoder's tokenizer on a list of texts for Python callers. Each call loads the
 * tokenizer anew from the JSON text, encodes the texts one after another and copies each id vector
 * into a list of ints.
 */
#include "binding/py_wordpiece_debug.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "ann/encoder/wordpiece_tokenizer.h"
#include "binding/py_args.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

PyObject* id_list(const std::vector<uint32_t>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An unsigned long has at least 32 bits, so each id fits without loss.
    PyObject* id = PyLong_FromUnsignedLong(ids[i]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference; on the failure path above, releasing the list also
    // releases the ids already stored.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

PyObject* wordpiece_encode_texts(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"tokenizer_json", "texts"};
  static const Signature kSig = {"_wordpiece_encode", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view json_text;
  if (!read_text(arg[0], "tokenizer_json", json_text)) return nullptr;
  // Checked before the load, so a wrong argument type is reported without parsing the tokenizer
  // first.
  if (!check_list(arg[1], "texts")) return nullptr;
  auto tokenizer = load_tokenizer(json_text);
  if (!tokenizer) {
    PyErr_SetString(PyExc_ValueError, tokenizer.error().message.c_str());
    return nullptr;
  }
  // One tokenizer serves all texts of the call. The lambda refers to it by reference, so it must
  // not be kept beyond this call.
  return list_of_text_results(arg[1],
                              [&](std::string_view text) { return id_list(wordpiece_encode(*tokenizer, text)); });
}

PyMethodDef kDef = {"_wordpiece_encode", as_args_method<wordpiece_encode_texts>(), METH_VARARGS | METH_KEYWORDS,
                    "_wordpiece_encode($module, tokenizer_json, texts)\n--\n\nInternal, for tests: loads a "
                    "tokenizer.json text and returns the token ids of each text."};

}  // namespace

PyMethodDef* wordpiece_encode_def() { return &kDef; }

}  // namespace tembic::py
