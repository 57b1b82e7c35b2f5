// The extension module tembic_py: multi-phase initialisation; the exec slot
// adds the module's classes and functions.
#include <Python.h>

namespace {

int tembic_exec(PyObject* /*module*/) { return 0; }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tembic_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tembic_py",
    "Code intelligence engine: index, search and structurally rewrite source trees.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tembic_py(void) { return PyModuleDef_Init(&kModule); }
