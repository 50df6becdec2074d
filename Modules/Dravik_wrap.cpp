// PLACEHOLDER until the _Dravik module lands: an empty module.
#include "Modules/modules.h"

static PyModuleDef dravik_module = {PyModuleDef_HEAD_INIT, "_Dravik", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyObject *PyInit__Dravik(void) { return PyModule_Create(&dravik_module); }
