// The bridge to the embedded interpreter: starting it with the native modules
// built in, building the configuration dictionary, and calling a function of
// the script module with it.
#pragma once

#include <Python.h>

#include "Modules/py_ref.h"

struct symbol_table;

// Starts the interpreter under the program name "zaruzizi", with _tolvanec and
// _Dravik built in, the process's C locale left alone and the launcher's own
// arguments kept away from the interpreter. False when it did not start.
bool start_interpreter();

// A new dictionary with one str entry per symbol of `config` (names and values
// decoded as UTF-8, undecodable bytes kept through surrogateescape), or null
// with a Python error set.
PyObject *config_dict(const symbol_table *config);

// Calls module.function(*args, **kwargs) and returns a new reference to the
// result. Every failure prints its message (ids 19 to 23), copies it to the
// system log and ends the run with status 10; a SystemExit raised by the
// function ends the run with its own code.
PyObject *call_script(const char *module, const char *function, PyObject *args, PyObject *kwargs);
