// _warm_index(index_dir, force=False): the native side of the `tembic-warm`
// command shipped with the module (python/tembic_warm): warms the live
// generation of an index (index/warm/warm.h) with the interpreter lock given
// back and Ctrl-C stopping it, and returns what was done as a dict. Raises
// RuntimeError with the warm-up's message. Not part of the module's API (not
// in __all__, no stub). For tests: _warm_status(index_dir), the status lines
// of the live generation's warm files opened afresh, and
// _warm_kill_at_step(step), which makes the process kill itself at that
// step of the warm files' commit.
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* warm_index_def();
PyMethodDef* warm_status_def();
PyMethodDef* warm_kill_at_step_def();

}  // namespace tembic::py
