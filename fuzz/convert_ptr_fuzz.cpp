// Fuzzes the wrapper run-time's conversion of script objects into native
// pointers. The first input byte picks how the rest reaches it: as a str
// (decoded as UTF-8, undecodable bytes kept as lone surrogates), as the str
// attribute "this" of an instance, or as a bytes object. Every call must
// either succeed with no error pending or fail with exactly the type error;
// a bytes object never converts; an accepted pointer of the type itself
// survives the round trip through a newly made pointer text. The run-time only
// decodes pointers, so nothing here is ever dereferenced.
#include "Modules/swig_runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t max_input = 4096;

// Integer arithmetic: the pointer may be null or made up.
void *past_header(void *p) { return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) + 8); }

swig_type_info fuzz_types[] = {
    {"_p_Fuzz", nullptr, "Fuzz *", nullptr, nullptr, nullptr, nullptr},
    {"_p_Fuzz", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"_p_Other", past_header, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"_p_Base", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

swig_runtime rt;
swig_type_info *fuzz_type;
lasting_ref holder_class;  // class Holder: __init__(self, this) stores it

bool start()
{
    Py_InitializeEx(0);
    fuzz_type = SWIG_TypeRegister(rt, fuzz_types);
    py_ref globals = py_ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py_ref done = py_ref::steal(PyRun_String(
        "class Holder:\n    def __init__(self, this): self.this = this\n", Py_file_input, globals.get(),
        globals.get()));
    holder_class = lasting_ref(py_ref::borrow(PyDict_GetItemString(globals.get(), "Holder")));
    if (!done || !holder_class)
        std::abort();
    return true;
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// True when the pending error is exactly the conversion's type error; clears it.
bool is_type_error()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    py_ref t = py_ref::steal(type), v = py_ref::steal(value), tb = py_ref::steal(traceback);
    if (t.get() != PyExc_TypeError || !v)
        return false;
    py_ref text = py_ref::steal(PyObject_Str(v.get()));
    const char *s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    return s && std::strcmp(s, "Type error. Expected _p_Fuzz") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = start();
    (void)started;
    if (size < 1 || size > max_input)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    Py_ssize_t length = Py_ssize_t(size - 1);
    int mode = data[0] % 3;

    py_ref str = py_ref::steal(PyUnicode_DecodeUTF8(text, length, "surrogateescape"));
    check(bool(str));
    py_ref obj;
    if (mode == 0)
        obj = py_ref::borrow(str.get());
    else if (mode == 1)
        obj = py_ref::steal(PyObject_CallOneArg(holder_class.get(), str.get()));
    else
        obj = py_ref::steal(PyBytes_FromStringAndSize(text, length));
    check(bool(obj));

    void *pointer = nullptr;
    if (SWIG_ConvertPtr(rt, obj.get(), &pointer, fuzz_type, SWIG_POINTER_EXCEPTION) < 0) {
        check(is_type_error());
        return 0;
    }
    check(!PyErr_Occurred());
    check(mode != 2);

    // A pointer accepted under the type's own name comes back unchanged from
    // the text the run-time makes for it.
    bool own_name = length > 17 && size_t(length) - 17 == std::strlen("_p_Fuzz") &&
                    std::memcmp(text + 17, "_p_Fuzz", 7) == 0;
    if (pointer && own_name) {
        py_ref made = py_ref::steal(SWIG_NewPointerObj(rt, pointer, fuzz_type, 0));
        check(made && PyUnicode_Check(made.get()));
        void *again = nullptr;
        check(SWIG_ConvertPtr(rt, made.get(), &again, fuzz_type, SWIG_POINTER_EXCEPTION) == 0);
        check(again == pointer);
    }
    return 0;
}
