#include "throw_args.hpp"

namespace velmar {

bool set_thrown_error(PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return false;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionClass_Check(typ)) {
        if (val == Py_None) val = nullptr;
        Py_INCREF(typ);
        Py_XINCREF(val);
        Py_XINCREF(tb);
        PyErr_Restore(typ, val, tb);
        return true;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyObject* exc = typ;
        PyObject* etype = reinterpret_cast<PyObject*>(Py_TYPE(exc));
        Py_INCREF(etype);
        Py_INCREF(exc);
        if (tb == nullptr) {
            tb = PyException_GetTraceback(exc);  // new reference or NULL
        } else {
            Py_INCREF(tb);
        }
        PyErr_Restore(etype, exc, tb);
        return true;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return false;
}

}  // namespace velmar
