// The wrapper run-time shared by the native script modules: typed pointer
// texts, their conversion back into native pointers, type registration with
// accepted-type lists, and the attachment of a script-level wrapper class to a
// pointer type. The code exists once; each module owns one swig_runtime, so
// registries, cached objects and initialisation flags are never shared.
// Everything here runs with the interpreter lock held and never releases it.
// Tested by modules_test.cpp and fuzz/convert_ptr_fuzz.cpp.
#pragma once

#include <Python.h>

#include "Modules/py_ref.h"

#include <vector>

// A native pointer type, declared by a module as an array of records ended by
// a record whose name is null: the first record is the type itself, each
// further record names a type accepted in its place. Registration links the
// records in place, so the arrays must live as long as the process.
struct swig_type_info {
    const char *name;                // mangled name; ends every pointer text of the type
    void *(*converter)(void *);      // applied to a pointer accepted through this record
    const char *str;                 // readable name, e.g. "Dravik *"
    PyObject *clientdata;            // the wrapper class attached to the type (borrowed; the runtime keeps it alive)
    void *(*dcast)(void **);         // down-cast hook: declared for completeness, never called
    swig_type_info *next;            // next record of the accepted-type list
    swig_type_info *prev;            // in a registered head: next older head; in a list: the record before
};

// A reference kept for the life of the process and never released: releasing
// it from a static destructor would run after the interpreter has finalised.
class lasting_ref {
public:
    lasting_ref() = default;
    explicit lasting_ref(py_ref &&r) : p_(r.release()) {}
    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

// One module's private run-time state.
struct swig_runtime {
    swig_type_info *swig_type_list = nullptr;  // registered heads, newest first, linked through prev
    bool typeinit = false;                     // the module's types are registered
    lasting_ref SWIG_this;                     // the str "this", made on first use
    std::vector<lasting_ref> attached_classes; // one reference per class attached to a head
};

// SWIG_ConvertPtr flags.
enum swig_convert_flags {
    SWIG_POINTER_EXCEPTION = 1,  // on failure, raise TypeError "Type error. Expected <name>"
};

// Registers the type declared by `ti` (its first record and its accepted
// records) in rt's registry and returns the registered head. A head of the same
// name already registered stays the head: the new records are linked in front
// of its accepted list and the new record takes over its class. Never fails.
swig_type_info *SWIG_TypeRegister(swig_runtime &rt, swig_type_info *ti);

// The accepted record of `ty` named exactly `c`, moved to the front of ty's
// accepted list so repeated checks for one name stay short; null when `ty`
// does not accept `c`.
swig_type_info *SWIG_TypeCheck(const char *c, swig_type_info *ty);

// Attaches `clientdata` (a wrapper class) to `ti` when it has none, and then to
// every registered head of rt named like an accepted record of ti that has no
// converter. A type keeps the first class attached to it. rt keeps one
// reference to the class per attachment, for the life of the process.
void SWIG_TypeClientData(swig_runtime &rt, swig_type_info *ti, PyObject *clientdata);

// Converts a script object into a native pointer of type `ty`: None and the
// text "NULL" give the null pointer; otherwise a str, or the str held in the
// object's attribute "this", must read "_", 16 hex digits in memory order and
// a name that `ty` accepts. The pointer is only decoded, never dereferenced.
// Returns 0 with *ptr set, or -1; with SWIG_POINTER_EXCEPTION in `flags` the
// failure sets TypeError "Type error. Expected <ty->name>", replacing any error
// the lookup raised, and without it no error is left set.
int SWIG_ConvertPtr(swig_runtime &rt, PyObject *obj, void **ptr, swig_type_info *ty, int flags);

// A new script object for `ptr`: None for the null pointer; the pointer text
// ("_", two lowercase hex digits per byte of the pointer in memory order, then
// ty->name, cut to 1023 characters) when `ty` has no wrapper class; otherwise the class called with the pointer
// text, with its attribute "thisown" set to 1 when `own` is non-zero. When the
// class call or the "thisown" assignment raises, the result is null with that
// error set (the caller still owns the native object and must dispose of it).
PyObject *SWIG_NewPointerObj(swig_runtime &rt, void *ptr, swig_type_info *ty, int own);

// The body of a module's script-visible "<class>_swigregister" function:
// parses one argument of any kind with the format "O", attaches it to `ty`
// through SWIG_TypeClientData and returns None (null with the parsing error).
PyObject *swig_register_class(swig_runtime &rt, swig_type_info *ty, PyObject *args);

// Creates the module described by `def` (its method table is the module's
// whole namespace besides what every module gets), then, once per process,
// registers each array of the null-terminated `types_initial` in order,
// storing the heads in `types` at the same index. Returns a new reference to
// the module, or null with an error set.
PyObject *swig_module_init(swig_runtime &rt, PyModuleDef *def, swig_type_info *const types_initial[],
                           swig_type_info *types[]);
