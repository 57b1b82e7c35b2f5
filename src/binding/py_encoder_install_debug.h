// _encoder_install_settings(files, ca_file=None, stall_seconds=None): an
// internal function of the module for the tests that serve the encoder's
// files themselves. `files` replaces the pinned table for the process: a
// list of (name, url, sha256, size) tuples, or None for the compiled-in
// table. `ca_file` names a certificate file trusted instead of the system's
// roots (None: the system's); `stall_seconds` is the stall limit (None: 60).
// Not part of the module's API (not in __all__, no stub).
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* encoder_install_settings_def();

}  // namespace tembic::py
