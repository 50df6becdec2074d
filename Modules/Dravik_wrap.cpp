// _Dravik: Mersenne Twister generators for the scripts. A generator travels as
// a "_p_Dravik" pointer text (or a registered wrapper instance holding one);
// the module keeps the set of generators it made and not yet deleted, and
// treats any other pointer as a wrong object, so a stale or made-up text can
// neither crash the process nor touch memory. Integer arguments are taken as
// unsigned 32-bit values; integer results are the 32-bit draws read signed.
#include "Modules/Dravik.h"
#include "Modules/modules.h"
#include "Modules/swig_runtime.h"

#include <new>
#include <unordered_map>

namespace {

swig_runtime runtime_state;

swig_type_info _swigt__p_Dravik[] = {
    {"_p_Dravik", nullptr, "Dravik *", nullptr, nullptr, nullptr, nullptr},
    {"_p_Dravik", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
swig_type_info *swig_types_initial[] = {_swigt__p_Dravik, nullptr};
swig_type_info *swig_types[2];
#define SWIGTYPE_p_Dravik swig_types[0]

// Every generator made by new_Dravik and not yet deleted, owned here. A
// pointer text is honoured only when it names one of these.
std::unordered_map<Dravik *, std::unique_ptr<Dravik>> live_instances;

bool is_live(Dravik *p) { return live_instances.count(p) != 0; }

PyObject *wrong_object()
{
    return PyErr_Format(PyExc_TypeError, "Type error. Expected %s", SWIGTYPE_p_Dravik->name);
}

// Converts the instance argument of a method. Null with an error for a wrong
// object, a pointer that names no live generator, or the null pointer (a
// method has no generator to work on).
Dravik *instance_argument(PyObject *obj, const char *function)
{
    void *pointer = nullptr;
    if (SWIG_ConvertPtr(runtime_state, obj, &pointer, SWIGTYPE_p_Dravik, SWIG_POINTER_EXCEPTION) < 0)
        return nullptr;
    if (!pointer) {
        PyErr_Format(PyExc_ValueError, "%s: null %s pointer", function, SWIGTYPE_p_Dravik->name);
        return nullptr;
    }
    Dravik *self = static_cast<Dravik *>(pointer);
    if (!is_live(self)) {
        wrong_object();
        return nullptr;
    }
    return self;
}

// The instance of a method whose only argument it is.
Dravik *sole_instance(PyObject *args, const char *format, const char *function)
{
    PyObject *obj0 = nullptr;
    if (!PyArg_ParseTuple(args, format, &obj0))
        return nullptr;
    return instance_argument(obj0, function);
}

// An integer argument taken as unsigned 32-bit: -1 becomes 4294967295, and a
// value beyond 32 bits (but within a C long) keeps its low 32 bits. False with
// the conversion's error set (not an integer, or beyond a C long).
bool u32_argument(PyObject *obj, uint32_t *value)
{
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred())
        return false;
    *value = static_cast<uint32_t>(static_cast<unsigned long>(v));
    return true;
}

PyObject *signed_result(uint32_t word) { return PyLong_FromLong(static_cast<int32_t>(word)); }

PyObject *_wrap_new_Dravik(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":new_Dravik"))
        return nullptr;
    Dravik *self = nullptr;
    try {
        auto made = std::make_unique<Dravik>();
        self = made.get();
        live_instances.emplace(self, std::move(made));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    PyObject *result = SWIG_NewPointerObj(runtime_state, self, SWIGTYPE_p_Dravik, 1);
    if (!result)
        live_instances.erase(self);  // nobody can name it; the class call may have deleted it already
    return result;
}

PyObject *_wrap_Dravik_randInt(PyObject *, PyObject *args)
{
    PyObject *obj0 = nullptr;
    PyObject *obj1 = nullptr;
    if (!PyArg_ParseTuple(args, "OO:Dravik_randInt", &obj0, &obj1))
        return nullptr;
    Dravik *self = instance_argument(obj0, "Dravik_randInt");
    uint32_t n = 0;
    if (!self || !u32_argument(obj1, &n))
        return nullptr;
    if (!is_live(self))  // the integer conversion ran script code, which may have deleted it
        return wrong_object();
    return signed_result(self->randInt(n));
}

PyObject *_wrap_Dravik_Integer(PyObject *, PyObject *args)
{
    Dravik *self = sole_instance(args, "O:Dravik_Integer", "Dravik_Integer");
    return self ? signed_result(self->Integer()) : nullptr;
}

PyObject *_wrap_Dravik_randFloat(PyObject *, PyObject *args)
{
    PyObject *obj0 = nullptr;
    double lim = 0;
    if (!PyArg_ParseTuple(args, "Od:Dravik_randFloat", &obj0, &lim))
        return nullptr;
    Dravik *self = instance_argument(obj0, "Dravik_randFloat");
    if (!self)
        return nullptr;
    return PyFloat_FromDouble(self->randFloat(lim));
}

PyObject *_wrap_Dravik_Float(PyObject *, PyObject *args)
{
    Dravik *self = sole_instance(args, "O:Dravik_Float", "Dravik_Float");
    return self ? PyFloat_FromDouble(self->Float()) : nullptr;
}

PyObject *_wrap_Dravik_seed(PyObject *, PyObject *args)
{
    PyObject *obj0 = nullptr;
    PyObject *obj1 = nullptr;
    if (!PyArg_ParseTuple(args, "OO:Dravik_seed", &obj0, &obj1))
        return nullptr;
    Dravik *self = instance_argument(obj0, "Dravik_seed");
    uint32_t s = 0;
    if (!self || !u32_argument(obj1, &s))
        return nullptr;
    if (!is_live(self))  // see Dravik_randInt
        return wrong_object();
    self->seed(s);
    Py_RETURN_NONE;
}

PyObject *_wrap_Dravik_reseed(PyObject *, PyObject *args)
{
    Dravik *self = sole_instance(args, "O:Dravik_reseed", "Dravik_reseed");
    if (!self)
        return nullptr;
    self->reseed();
    Py_RETURN_NONE;
}

PyObject *_wrap_delete_Dravik(PyObject *, PyObject *args)
{
    PyObject *obj0 = nullptr;
    if (!PyArg_ParseTuple(args, "O:delete_Dravik", &obj0))
        return nullptr;
    void *pointer = nullptr;
    if (SWIG_ConvertPtr(runtime_state, obj0, &pointer, SWIGTYPE_p_Dravik, SWIG_POINTER_EXCEPTION) < 0)
        return nullptr;
    if (pointer && live_instances.erase(static_cast<Dravik *>(pointer)) == 0)
        return wrong_object();
    Py_RETURN_NONE;
}

PyObject *_wrap_Dravik_swigregister(PyObject *, PyObject *args)
{
    return swig_register_class(runtime_state, SWIGTYPE_p_Dravik, args);
}

PyObject *_wrap_Integer(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":Integer"))
        return nullptr;
    try {
        Dravik temporary;
        return signed_result(temporary.Integer());
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *_wrap_Float(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":Float"))
        return nullptr;
    try {
        Dravik temporary;
        return PyFloat_FromDouble(temporary.Float());
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyMethodDef SwigMethods[] = {
    {"new_Dravik", _wrap_new_Dravik, METH_VARARGS, nullptr},
    {"Dravik_randInt", _wrap_Dravik_randInt, METH_VARARGS, nullptr},
    {"Dravik_Integer", _wrap_Dravik_Integer, METH_VARARGS, nullptr},
    {"Dravik_randFloat", _wrap_Dravik_randFloat, METH_VARARGS, nullptr},
    {"Dravik_Float", _wrap_Dravik_Float, METH_VARARGS, nullptr},
    {"Dravik_seed", _wrap_Dravik_seed, METH_VARARGS, nullptr},
    {"Dravik_reseed", _wrap_Dravik_reseed, METH_VARARGS, nullptr},
    {"delete_Dravik", _wrap_delete_Dravik, METH_VARARGS, nullptr},
    {"Dravik_swigregister", _wrap_Dravik_swigregister, METH_VARARGS, nullptr},
    {"Integer", _wrap_Integer, METH_VARARGS, nullptr},
    {"Float", _wrap_Float, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef dravik_module = {
    PyModuleDef_HEAD_INIT, "_Dravik", nullptr, -1, SwigMethods, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

PyObject *PyInit__Dravik(void)
{
    return swig_module_init(runtime_state, &dravik_module, swig_types_initial, swig_types);
}
