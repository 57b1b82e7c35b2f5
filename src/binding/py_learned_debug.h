// _learned_embed(path, texts) and _xxh3_128(data): internal functions of the
// module for the tests that compare the learned embedder with a reference.
// `_learned_embed` loads the "ann.model.bin" at `path` and returns, for each
// text of the list, its embedding as little-endian f32 bytes (the model's
// `dim` values), or raises RuntimeError with the loader's message.
// `_xxh3_128` returns the 16 bytes a model's trailer holds for `data`: its
// XXH3-128, low 64 bits then high 64 bits, little-endian. Not part of the
// module's API (not in __all__, no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* learned_embed_def();
PyMethodDef* xxh3_128_def();

}  // namespace tembic::py
