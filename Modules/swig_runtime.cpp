// The wrapper run-time: pointer texts both ways, type registration and the
// accepted-type lists, wrapper-class attachment, module creation. Every
// function takes the calling module's own swig_runtime, so the two modules
// share this code and nothing else.
#include "Modules/swig_runtime.h"

#include <array>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr char hex[] = "0123456789abcdef";
constexpr size_t pointer_digits = 2 * sizeof(void *);
constexpr size_t pointer_text_capacity = 1024;

// Digit values by character. Only 0-9 and a-f are digits; any other character
// stands for 0, so a mistyped text decodes to some pointer rather than failing
// here: the type check and the module's own validation decide what it is worth.
constexpr auto hex_values = [] {
    std::array<unsigned char, 256> values{};
    for (int c = '0'; c <= '9'; ++c)
        values[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[c] = static_cast<unsigned char>(c - 'a' + 10);
    return values;
}();

unsigned hex_value(char c) { return hex_values[static_cast<unsigned char>(c)]; }

// The cached "this", made on first use; null (with an error) if it cannot be.
PyObject *this_name(swig_runtime &rt)
{
    if (!rt.SWIG_this)
        rt.SWIG_this = lasting_ref(py_ref::steal(PyUnicode_InternFromString("this")));
    return rt.SWIG_this.get();
}

int convert_failure(const swig_type_info *ty, int flags)
{
    PyErr_Clear();
    if (flags & SWIG_POINTER_EXCEPTION)
        PyErr_Format(PyExc_TypeError, "Type error. Expected %s", ty->name);
    return -1;
}

} // namespace

swig_type_info *SWIG_TypeRegister(swig_runtime &rt, swig_type_info *ti)
{
    swig_type_info *head = nullptr;
    for (swig_type_info *tc = rt.swig_type_list; tc; tc = tc->prev) {
        if (std::strcmp(tc->name, ti->name) == 0) {
            head = tc;
            break;
        }
    }
    if (head == ti)
        return ti;  // already registered: relinking would make its list a cycle

    swig_type_info *set_aside = nullptr;
    if (head) {
        if (head->clientdata)
            ti->clientdata = head->clientdata;
        set_aside = head->next;
    } else {
        ti->prev = rt.swig_type_list;
        rt.swig_type_list = ti;
        head = ti;
    }

    swig_type_info *last = head;
    for (swig_type_info *r = ti + 1; r->name; ++r) {
        last->next = r;
        r->prev = last;
        last = r;
    }
    last->next = set_aside;
    if (set_aside)
        set_aside->prev = last;
    return head;
}

swig_type_info *SWIG_TypeCheck(const char *c, swig_type_info *ty)
{
    swig_type_info *first = ty->next;
    for (swig_type_info *s = first; s;) {
        if (std::strcmp(s->name, c) == 0) {
            if (s != first) {
                s->prev->next = s->next;
                if (s->next)
                    s->next->prev = s->prev;
                s->next = first;
                first->prev = s;
                ty->next = s;
                s->prev = ty;
            }
            return s;
        }
        s = s->next;
        if (s == first)
            break;
    }
    return nullptr;
}

void SWIG_TypeClientData(swig_runtime &rt, swig_type_info *ti, PyObject *clientdata)
{
    if (ti->clientdata)
        return;
    // The reference is taken before the class is attached, so an attached
    // class is always kept alive.
    rt.attached_classes.emplace_back(py_ref::borrow(clientdata));
    ti->clientdata = clientdata;

    swig_type_info *first = ti->next;
    for (swig_type_info *eq = first; eq;) {
        if (!eq->converter) {
            for (swig_type_info *head = rt.swig_type_list; head; head = head->prev) {
                if (std::strcmp(head->name, eq->name) == 0)
                    SWIG_TypeClientData(rt, head, clientdata);
            }
        }
        eq = eq->next;
        if (eq == first)
            break;
    }
}

int SWIG_ConvertPtr(swig_runtime &rt, PyObject *obj, void **ptr, swig_type_info *ty, int flags)
{
    if (obj == Py_None) {
        *ptr = nullptr;
        return 0;
    }

    py_ref attribute;
    PyObject *text_object = obj;
    if (!PyUnicode_Check(obj)) {
        PyObject *name = this_name(rt);
        if (!name)
            return convert_failure(ty, flags);
        attribute = py_ref::steal(PyObject_GetAttr(obj, name));
        if (!attribute || !PyUnicode_Check(attribute.get()))
            return convert_failure(ty, flags);
        text_object = attribute.get();
    }

    Py_ssize_t length = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text_object, &length);
    if (!data)
        return convert_failure(ty, flags);  // e.g. lone surrogates
    std::string_view text(data, size_t(length));

    if (text.empty() || text[0] != '_') {
        if (text != "NULL")
            return convert_failure(ty, flags);
        *ptr = nullptr;
        return 0;
    }
    if (text.size() < 1 + pointer_digits)
        return convert_failure(ty, flags);

    unsigned char bytes[sizeof(void *)];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(hex_value(text[1 + 2 * i]) << 4 | hex_value(text[2 + 2 * i]));
    void *pointer;
    std::memcpy(&pointer, bytes, sizeof pointer);

    // The type name is the rest of the text, compared whole: a zero byte inside
    // it cannot be part of any registered name.
    std::string_view type_name = text.substr(1 + pointer_digits);
    if (type_name.find('\0') != std::string_view::npos)
        return convert_failure(ty, flags);
    // type_name ends where the zero-terminated UTF-8 buffer ends.
    swig_type_info *tc = SWIG_TypeCheck(type_name.data(), ty);
    if (!tc)
        return convert_failure(ty, flags);
    if (tc->converter)
        pointer = tc->converter(pointer);
    *ptr = pointer;
    return 0;
}

PyObject *SWIG_NewPointerObj(swig_runtime &, void *ptr, swig_type_info *ty, int own)
{
    if (!ptr)
        Py_RETURN_NONE;

    char text[pointer_text_capacity];
    size_t n = 0;
    text[n++] = '_';
    unsigned char bytes[sizeof(void *)];
    std::memcpy(bytes, &ptr, sizeof bytes);
    for (unsigned char b : bytes) {
        text[n++] = hex[b >> 4];
        text[n++] = hex[b & 0xf];
    }
    for (const char *c = ty->name; *c && n < sizeof text - 1; ++c)
        text[n++] = *c;

    py_ref str = py_ref::steal(PyUnicode_FromStringAndSize(text, Py_ssize_t(n)));
    if (!str || !ty->clientdata)
        return str.release();

    // A class that cannot be instantiated is the script's error to see: the
    // call fails with it rather than handing back a bare text in its place.
    py_ref instance = py_ref::steal(PyObject_CallOneArg(ty->clientdata, str.get()));
    if (!instance)
        return nullptr;
    if (own) {
        py_ref one = py_ref::steal(PyLong_FromLong(1));
        if (!one || PyObject_SetAttrString(instance.get(), "thisown", one.get()) < 0)
            return nullptr;
    }
    return instance.release();
}

PyObject *swig_register_class(swig_runtime &rt, swig_type_info *ty, PyObject *args)
{
    PyObject *cls = nullptr;
    if (!PyArg_ParseTuple(args, "O", &cls))
        return nullptr;
    try {
        SWIG_TypeClientData(rt, ty, cls);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject *swig_module_init(swig_runtime &rt, PyModuleDef *def, swig_type_info *const types_initial[],
                           swig_type_info *types[])
{
    py_ref module = py_ref::steal(PyModule_Create(def));
    if (!module)
        return nullptr;
    if (!rt.typeinit) {
        for (size_t i = 0; types_initial[i]; ++i)
            types[i] = SWIG_TypeRegister(rt, types_initial[i]);
        rt.typeinit = true;
    }
    return module.release();
}
