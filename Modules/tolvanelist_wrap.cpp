// _tolvanelist: the white and black lists' verdict for the scripts, the same
// answer `tolvane -d DIR -F -I ADDRESS` gives, from indexes that a server
// keeps for as long as it runs:
//
//   lists = _tolvanelist.open(db_dir)       # FileNotFoundError: no directory
//   verdict, row = lists.check(address)     # ("BLACKLIST", "10.66.*"), ("NONE", None)
//
// Before each answer the object checks the store's files for a change and
// reads again what changed. A file that cannot be read (a lock held past the
// busy timeout, a damaged or missing file) raises _tolvanelist.error, an
// OSError naming the file, and the object answers again once it reads.
// Calls keep the interpreter lock: the text search the expression kinds use
// is not re-entrant.
#include "Modules/modules.h"

#include "kit/kit.h"
#include "lists/store_lists.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

PyObject *list_error;  // _tolvanelist.error, owned by the module

struct lists_object {
    PyObject_HEAD
    store_lists *lists;  // owned
};

void lists_dealloc(PyObject *self)
{
    auto *object = reinterpret_cast<lists_object *>(self);
    delete object->lists;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The address as bytes: str is encoded as UTF-8, bytes are taken as they
// are; anything else is a TypeError. Borrowed from `obj`. An address holding
// a NUL byte is a ValueError: cut at the NUL, "10.0.0.1\0anything" would get
// the verdict of 10.0.0.1.
const char *address_argument(PyObject *obj)
{
    const char *text = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(obj)) {
        text = PyUnicode_AsUTF8AndSize(obj, &size);
    } else if (PyBytes_Check(obj)) {
        if (PyBytes_AsStringAndSize(obj, const_cast<char **>(&text), &size) != 0)
            return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "check() expects the address as str or bytes, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (text && memchr(text, '\0', static_cast<size_t>(size))) {
        PyErr_SetString(PyExc_ValueError, "check() address holds a NUL byte");
        return nullptr;
    }
    return text;
}

PyObject *verdict_of(store_lists &lists, const char *address);

PyObject *lists_check(PyObject *self, PyObject *address_obj)
{
    auto *object = reinterpret_cast<lists_object *>(self);
    const char *address = address_argument(address_obj);
    if (!address)
        return nullptr;
    // The indexes allocate as they grow; running out of memory is the
    // script's MemoryError, never an exception crossing into the interpreter.
    try {
        return verdict_of(*object->lists, address);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *verdict_of(store_lists &lists, const char *address)
{
    if (!lists.refresh()) {
        const std::string &path = lists.failure_path();
        std::string text = "Could not read " + path + ": " + lists.failure();
        PyObject *args = Py_BuildValue("(iss)", EIO, text.c_str(), path.c_str());
        if (args) {
            PyErr_SetObject(list_error, args);
            Py_DECREF(args);
        }
        return nullptr;
    }
    list_verdict v = lists.check(address);
    if (!v.list)
        return Py_BuildValue("(sO)", v.verdict, Py_None);
    PyObject *row = PyUnicode_DecodeUTF8(v.row.data(), static_cast<Py_ssize_t>(v.row.size()), "surrogateescape");
    return row ? Py_BuildValue("(sN)", v.verdict, row) : nullptr;
}

PyMethodDef lists_methods[] = {
    {"check", lists_check, METH_O,
     "check(address) -> (verdict, row): \"BLACKLIST\", \"WHITELIST\" or \"NONE\", and the stored row "
     "that decided (None for \"NONE\")."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lists_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(lists_dealloc)},
    {Py_tp_methods, lists_methods},
    {Py_tp_doc, const_cast<char *>("The white and black lists of one store directory.")},
    {0, nullptr},
};

PyType_Spec lists_spec = {
    // Made only by open(): an instance without its lists must never exist.
    "_tolvanelist.Lists", sizeof(lists_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lists_slots,
};

PyObject *lists_type;  // owned by the module

PyObject *module_open(PyObject *, PyObject *directory_obj)
{
    PyObject *path_bytes = nullptr;
    if (!PyUnicode_FSConverter(directory_obj, &path_bytes))
        return nullptr;
    std::string directory(PyBytes_AS_STRING(path_bytes), static_cast<size_t>(PyBytes_GET_SIZE(path_bytes)));
    Py_DECREF(path_bytes);
    if (!is_directory(directory.c_str())) {
        errno = ENOENT;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_FileNotFoundError, directory_obj);
    }
    auto *object = PyObject_New(lists_object, reinterpret_cast<PyTypeObject *>(lists_type));
    if (!object)
        return nullptr;
    object->lists = new (std::nothrow) store_lists(directory);
    if (!object->lists) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(object);
}

PyMethodDef module_methods[] = {
    {"open", module_open, METH_O, "open(db_dir) -> Lists: the lists of the store in db_dir."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef tolvanelist_module = {
    PyModuleDef_HEAD_INIT, "_tolvanelist", nullptr, -1, module_methods, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

PyObject *PyInit__tolvanelist(void)
{
    PyObject *module = PyModule_Create(&tolvanelist_module);
    if (!module)
        return nullptr;
    if (!lists_type)
        lists_type = PyType_FromSpec(&lists_spec);
    if (!list_error)
        list_error = PyErr_NewException("_tolvanelist.error", PyExc_OSError, nullptr);
    if (!lists_type || !list_error || PyModule_AddObjectRef(module, "Lists", lists_type) < 0 ||
        PyModule_AddObjectRef(module, "error", list_error) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
