// _warm_index(index_dir, force=False): the native side of the `tembic-warm`
// command shipped with the module (python/tembic_warm): warms the live
// generation of an index (index/warm/warm.h) with the interpreter lock given
// back and Ctrl-C stopping it, and returns what was done as a dict. Raises
// RuntimeError with the warm-up's message. Not part of the module's API (not
// in __all__, no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* warm_index_def();

}  // namespace tembic::py
