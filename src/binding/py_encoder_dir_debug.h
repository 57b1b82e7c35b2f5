// _encoder_embed(encoder_dir, texts) and _encoder_token_counts(encoder_dir,
// texts): internal functions of the module for the tests of the encoder
// directory. Both open `encoder_dir` (ValueError with the opening's message
// when it fails). The first returns each text's embedding as little-endian
// f32 bytes, or raises RuntimeError with the embedding's message; the second
// returns how many token ids each text occupies under the position budget.
// Not part of the module's API (not in __all__, no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* encoder_embed_def();
PyMethodDef* encoder_token_counts_def();

}  // namespace tembic::py
