// PLACEHOLDER until the _tolvanec module lands: an empty module.
#include "Modules/modules.h"

static PyModuleDef tolvanec_module = {PyModuleDef_HEAD_INIT, "_tolvanec", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyObject *PyInit__tolvanec(void) { return PyModule_Create(&tolvanec_module); }
