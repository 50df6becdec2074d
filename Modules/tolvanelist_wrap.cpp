// _tolvanelist: the white and black lists' verdict for the scripts, the same
// answer `tolvane -d DIR -F -I ADDRESS` gives, from indexes that a server
// keeps for as long as it runs:
//
//   lists = _tolvanelist.open(db_dir)       # FileNotFoundError: no directory
//   verdict, row = lists.check(address)     # ("BLACKLIST", "10.66.*"), ("NONE", None)
//   lists.refresh(timeout=10.0)             # read what changed now, and wait for it
//   lists.status()                          # {"reads": 3, "failure": None, "path": None}
//
// The object reads the store's lists on a thread of its own
// (lists/background_lists.h), from the moment it is opened and again after
// every change to a file. check() answers from the lists as last read whole
// and never waits for a file: not while a changed list is read again, not
// while a file is locked, damaged or missing (status() then names it). Only
// an object that has not read its lists yet waits for its first read, and
// raises _tolvanelist.error, an OSError naming the file, when that read
// failed. A check under the expression and pattern search types releases the
// interpreter lock while it searches.
#include "Modules/modules.h"

#include "kit/kit.h"
#include "lists/background_lists.h"
#include "runtime/runtime.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace {

PyObject *list_error;  // _tolvanelist.error, owned by the module

struct lists_object {
    PyObject_HEAD
    background_lists *lists;  // owned
};

void lists_dealloc(PyObject *self)
{
    auto *object = reinterpret_cast<lists_object *>(self);
    // Stopping the reading thread waits for a read in progress.
    Py_BEGIN_ALLOW_THREADS
    delete object->lists;
    Py_END_ALLOW_THREADS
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

// Raises _tolvanelist.error for the file the last read could not read.
PyObject *read_error(const background_lists::status &status)
{
    std::string text = "Could not read " + status.failure_path + ": " + status.failure;
    PyObject *args = Py_BuildValue("(iss)", EIO, text.c_str(), status.failure_path.c_str());
    if (args) {
        PyErr_SetObject(list_error, args);
        Py_DECREF(args);
    }
    return nullptr;
}

PyObject *verdict_of(background_lists &lists, const char *address)
{
    std::shared_ptr<const list_indexes> indexes = lists.current();
    if (!indexes) {
        Py_BEGIN_ALLOW_THREADS
        lists.wait_first_read();
        Py_END_ALLOW_THREADS
        indexes = lists.current();
        if (!indexes)
            return read_error(lists.state());
    }
    // A glob verdict takes a few lookups, less than handing the interpreter
    // lock over would cost; an expression or a pattern may search many rows.
    list_verdict v;
    if (indexes->type == SEARCH_GLOB) {
        v = indexes->check(address);
    } else {
        Py_BEGIN_ALLOW_THREADS
        v = indexes->check(address);
        Py_END_ALLOW_THREADS
    }
    if (!v.list)
        return Py_BuildValue("(sO)", v.verdict, Py_None);
    PyObject *row = PyUnicode_DecodeUTF8(v.row.data(), static_cast<Py_ssize_t>(v.row.size()), "surrogateescape");
    return row ? Py_BuildValue("(sN)", v.verdict, row) : nullptr;
}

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

// The longest wait refresh() accepts (a day): far beyond any read.
constexpr double longest_refresh_s = 86400.0;

PyObject *lists_refresh(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"timeout", nullptr};
    double timeout_s = 10.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|d:refresh", const_cast<char **>(keywords), &timeout_s))
        return nullptr;
    if (!std::isfinite(timeout_s) || timeout_s < 0 || timeout_s > longest_refresh_s) {
        PyErr_SetString(PyExc_ValueError, "refresh() timeout must be from 0 to 86400 seconds");
        return nullptr;
    }
    auto *object = reinterpret_cast<lists_object *>(self);
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_s * 1000)));
    background_lists::outcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = object->lists->refresh(timeout);
    Py_END_ALLOW_THREADS
    switch (outcome) {
    case background_lists::outcome::read:
        Py_RETURN_NONE;
    case background_lists::outcome::failed:
        return read_error(object->lists->state());
    case background_lists::outcome::timed_out:
        break;
    }
    char text[80];
    snprintf(text, sizeof text, "the lists were not read within %g s", timeout_s);
    PyErr_SetString(PyExc_TimeoutError, text);
    return nullptr;
}

PyObject *lists_status(PyObject *self, PyObject *)
{
    auto *object = reinterpret_cast<lists_object *>(self);
    background_lists::status status = object->lists->state();
    if (status.failure.empty())
        return Py_BuildValue("{s:K,s:O,s:O}", "reads", static_cast<unsigned long long>(status.reads), "failure",
                             Py_None, "path", Py_None);
    std::string text = "Could not read " + status.failure_path + ": " + status.failure;
    return Py_BuildValue("{s:K,s:s,s:s}", "reads", static_cast<unsigned long long>(status.reads), "failure",
                         text.c_str(), "path", status.failure_path.c_str());
}

PyMethodDef lists_methods[] = {
    {"check", lists_check, METH_O,
     "check(address) -> (verdict, row): \"BLACKLIST\", \"WHITELIST\" or \"NONE\", and the stored row "
     "that decided (None for \"NONE\"), from the lists as last read whole."},
    {"refresh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lists_refresh)),
     METH_VARARGS | METH_KEYWORDS,
     "refresh(timeout=10.0): reads the lists again as the files stand now and waits for that read; raises "
     "_tolvanelist.error when a file cannot be read, TimeoutError past the timeout."},
    {"status", lists_status, METH_NOARGS,
     "status() -> {\"reads\": complete reads so far, \"failure\": why the last read failed or None, "
     "\"path\": the file it could not read or None}."},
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
    // Starts the reading thread, which reads the lists at once.
    try {
        object->lists = new background_lists(directory);
    } catch (const std::bad_alloc &) {
        object->lists = nullptr;
        Py_DECREF(object);
        return PyErr_NoMemory();
    } catch (const std::system_error &failure) {
        object->lists = nullptr;
        Py_DECREF(object);
        return PyErr_Format(PyExc_OSError, "could not start reading the lists: %s", failure.what());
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
