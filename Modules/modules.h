// Initialisers of the native modules built into the launcher's interpreter.
#pragma once

#include <Python.h>

extern "C" {
PyObject *PyInit__tolvanec(void);
PyObject *PyInit__Dravik(void);
PyObject *PyInit__tolvanelist(void);
}
