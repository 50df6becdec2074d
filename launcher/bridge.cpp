// Interpreter start-up and script calls. The interpreter is initialised from
// a PyConfig so a failure comes back as a status instead of aborting the
// process, and from a pre-configuration that leaves the C locale in place:
// fnmatch, TRE and the pattern engine classify bytes by the C locale.
#include "launcher/bridge.h"

#include "Modules/modules.h"
#include "kit/kit.h"
#include "kit/statuses.h"

#include <cstring>
#include <syslog.h>

bool start_interpreter()
{
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.configure_locale = 0;
    preconfig.coerce_c_locale = 0;
    preconfig.coerce_c_locale_warn = 0;
    preconfig.parse_argv = 0;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status))
        return false;

    if (PyImport_AppendInittab("_tolvanec", PyInit__tolvanec) < 0 ||
        PyImport_AppendInittab("_Dravik", PyInit__Dravik) < 0 ||
        PyImport_AppendInittab("_tolvanelist", PyInit__tolvanelist) < 0)
        return false;

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    status = PyConfig_SetString(&config, &config.program_name, L"zaruzizi");
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        return false;
    return Py_IsInitialized() != 0;
}

PyObject *config_dict(const symbol_table *config)
{
    py_ref dict = py_ref::steal(PyDict_New());
    if (!dict || !config)
        return dict.release();
    for (const symbol *sym = config->first; sym; sym = sym->next) {
        py_ref key = py_ref::steal(PyUnicode_DecodeUTF8(sym->name, strlen(sym->name), "surrogateescape"));
        py_ref value = py_ref::steal(PyUnicode_DecodeUTF8(sym->value, strlen(sym->value), "surrogateescape"));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

namespace {

[[noreturn]] void script_failure(message_id id, std::initializer_list<const char *> args)
{
    std::string text = print_message(id, args);
    system_log(LOG_ERR, "%s", text.c_str());
    Py_Exit(STATUS_FAILED);
}

// The namespace dictionary of an imported module (borrowed), or null.
PyObject *module_namespace(PyObject *module, py_ref &holder)
{
    if (PyModule_Check(module))
        return PyModule_GetDict(module);
    holder = py_ref::steal(PyObject_GetAttrString(module, "__dict__"));
    PyErr_Clear();
    return holder && PyDict_Check(holder.get()) ? holder.get() : nullptr;
}

} // namespace

PyObject *call_script(const char *module_name, const char *function, PyObject *args, PyObject *kwargs)
{
    py_ref name = py_ref::steal(PyUnicode_FromString(module_name));
    py_ref module = py_ref::steal(name ? PyImport_Import(name.get()) : nullptr);
    if (!module) {
        PyErr_Clear();
        script_failure(MSG_CANT_IMPORT_MODULE, {module_name});
    }
    py_ref dict_holder;
    PyObject *dict = module_namespace(module.get(), dict_holder);
    if (!dict)
        script_failure(MSG_NO_NAMESPACE, {module_name});

    py_ref func = py_ref::borrow(PyDict_GetItemString(dict, function));
    if (!func || !PyCallable_Check(func.get())) {
        PyErr_Clear();
        script_failure(MSG_NO_FUNCTION, {function, module_name});
    }
    if (!kwargs || !PyDict_Check(kwargs))
        script_failure(MSG_BAD_ARGUMENTS, {function, module_name});
    if (!args || !PyTuple_Check(args))
        script_failure(MSG_BAD_ARGUMENTS, {function, module_name});

    PyObject *result = PyObject_Call(func.get(), args, kwargs);
    if (!result) {
        // Prints the traceback; a SystemExit ends the process here with its code.
        PyErr_Print();
        script_failure(MSG_FUNCTION_FAILED, {function, module_name});
    }
    return result;
}
