// The owner of one strong reference to an interpreter object, for the native
// modules and for the launcher that embeds them. It lives here, below the
// launcher, so that the modules need nothing from the launcher.
#pragma once

#include <Python.h>

#include <utility>

// Owns exactly one strong reference (or none).
class py_ref {
public:
    py_ref() : p_(nullptr) {}
    static py_ref steal(PyObject *o) { return py_ref(o); }
    static py_ref borrow(PyObject *o)
    {
        Py_XINCREF(o);
        return py_ref(o);
    }
    py_ref(py_ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    py_ref &operator=(py_ref &&o) noexcept
    {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    py_ref(const py_ref &) = delete;
    py_ref &operator=(const py_ref &) = delete;
    ~py_ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    PyObject *release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit py_ref(PyObject *o) : p_(o) {}
    PyObject *p_;
};
