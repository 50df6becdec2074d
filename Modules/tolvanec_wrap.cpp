// _tolvanec: the scripts' text search (the module variant of the four-kind
// search) and the machine's host identifier. Pattern and subject arrive as
// bytes (used unchanged) or str (encoded as UTF-8). The module declares no
// pointer types and no constants, so its namespace holds only its functions.
// Calls keep the interpreter lock for their whole length: the search's static
// state is safe only because calls never overlap.
#include "Modules/modules.h"
#include "Modules/swig_runtime.h"

#include "runtime/runtime.h"

#include <climits>
#include <cstdint>
#include <unistd.h>

namespace {

swig_runtime runtime_state;
swig_type_info *swig_types_initial[] = {nullptr};
swig_type_info *swig_types[1];

// The byte text of a pattern or subject argument: bytes as they are, str as
// UTF-8. Null with TypeError (another kind) or the encoding error set. The
// text is borrowed from `obj`, which the argument tuple keeps alive.
const char *text_argument(PyObject *obj, int *length)
{
    Py_ssize_t size = 0;
    const char *text = nullptr;
    if (PyBytes_Check(obj)) {
        char *bytes = nullptr;
        if (PyBytes_AsStringAndSize(obj, &bytes, &size) < 0)
            return nullptr;
        text = bytes;
    } else if (PyUnicode_Check(obj)) {
        text = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!text)
            return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "expected string or Unicode object, %.200s found", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    // The length takes no part in the search; it is only handed over.
    *length = size > INT_MAX ? INT_MAX : int(size);
    return text;
}

PyObject *_wrap_search(PyObject *, PyObject *args)
{
    int type = 0;
    PyObject *pattern_obj = nullptr;
    PyObject *subject_obj = nullptr;
    if (!PyArg_ParseTuple(args, "iOO:search", &type, &pattern_obj, &subject_obj))
        return nullptr;
    int pattern_length = 0;
    int subject_length = 0;
    const char *pattern = text_argument(pattern_obj, &pattern_length);
    if (!pattern)
        return nullptr;
    const char *subject = text_argument(subject_obj, &subject_length);
    if (!subject)
        return nullptr;
    return PyLong_FromLong(search(type, pattern, pattern_length, subject, subject_length));
}

PyObject *_wrap_gethostid(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":gethostid"))
        return nullptr;
    // The identifier is a 32-bit value, handed to scripts as a signed number.
    return PyLong_FromLong(static_cast<int32_t>(gethostid()));
}

PyMethodDef SwigMethods[] = {
    {"search", _wrap_search, METH_VARARGS, nullptr},
    {"gethostid", _wrap_gethostid, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef tolvanec_module = {
    PyModuleDef_HEAD_INIT, "_tolvanec", nullptr, -1, SwigMethods, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

PyObject *PyInit__tolvanec(void)
{
    return swig_module_init(runtime_state, &tolvanec_module, swig_types_initial, swig_types);
}
