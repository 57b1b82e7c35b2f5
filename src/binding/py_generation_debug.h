// _generation_stamp(index_dir): an internal function of the module for the
// tests that write an index's dense rows, calibration or other warm-up files
// from Python. Loads the generation `CURRENT` names and returns its stamp as
// an int, or raises RuntimeError with the loading's message. Not part of the
// module's API (not in __all__, no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* generation_stamp_def();

}  // namespace tembic::py
