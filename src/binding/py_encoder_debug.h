// _encoder_forward(weights, sequences): an internal function of the module
// for the tests that compare the forward pass with a reference. `weights` is
// a dict of the architecture numbers ("n_embd", "n_head", "n_inner",
// "vocab_size", "layer_norm_epsilon", "rotary_emb_base") and the tensors as
// little-endian f32 bytes under their weight names
// ("embeddings.word_embeddings.weight",
// "embeddings.token_type_embeddings.weight", "emb_ln.weight", "emb_ln.bias",
// and "layers", a list of dicts with "attn.Wqkv.weight",
// "attn.out_proj.weight", "norm1.weight", "norm1.bias", "norm2.weight",
// "norm2.bias", "mlp.fc11.weight", "mlp.fc12.weight", "mlp.fc2.weight").
// Every tensor must have the length its shape gives (ValueError otherwise).
// Returns one list of floats per sequence, or raises RuntimeError with the
// pass's message. Not part of the module's API (not in __all__, no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* encoder_forward_def();

}  // namespace tembic::py
