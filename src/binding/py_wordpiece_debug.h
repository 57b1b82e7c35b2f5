// _wordpiece_encode(tokenizer_json, texts): an internal function of the
// module for the tests of the encoder's tokenizer. It loads the text of a
// "tokenizer.json" and returns the token ids of each text of the list (a
// list of ints per text, [CLS] first and [SEP] last), or raises ValueError
// with the loader's message. Not part of the module's API (not in __all__,
// no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* wordpiece_encode_def();

}  // namespace tembic::py
