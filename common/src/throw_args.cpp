/*
 * Turns the arguments of a throw() call into the current Python error. set_thrown_error checks the
 * count and the traceback first, then takes one of two paths: a class is combined with its value,
 * an instance is raised as it is. From Python 3.12 on, exception_of builds the instance at once;
 * earlier versions get the class, value and traceback through PyErr_Restore. Refused arguments set
 * a TypeError instead and give false.
 */
#include "throw_args.hpp"

namespace velmar {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// The instance `raise typ(val)` makes, as the interpreter builds it from a
// class and a value: the value itself when it is one already, a tuple as the
// arguments. NULL with the error set when making it fails.
PyObject* exception_of(PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    PyObject* exc;
    // With typ OSError, a val of (2, "gone") becomes OSError(2, "gone"), while the string "gone"
    // becomes OSError("gone").
    if (val == nullptr)
        exc = PyObject_CallNoArgs(typ);
    else if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ)))
        exc = Py_NewRef(val);
    else if (PyTuple_Check(val))
        exc = PyObject_Call(typ, val, nullptr);
    else
        exc = PyObject_CallOneArg(typ, val);
    // The failure itself is taken out of the error state and returned, so the caller raises it in
    // place of typ.
    if (exc == nullptr) return PyErr_GetRaisedException();
    if (!PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                     Py_TYPE(exc)->tp_name);
        Py_DECREF(exc);
        return PyErr_GetRaisedException();
    }
    if (tb != nullptr) PyException_SetTraceback(exc, tb);
    return exc;
}

}  // namespace
#endif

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
        // throw(ValueError, None) therefore raises ValueError(), not ValueError(None).
        if (val == Py_None) val = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
        set_raised(exception_of(typ, val, tb));
#else
        // PyErr_Restore steals all three references, and the arguments are only borrowed here.
        Py_INCREF(typ);
        Py_XINCREF(val);
        Py_XINCREF(tb);
        PyErr_Restore(typ, val, tb);
#endif
        return true;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyObject* exc = typ;
        if (tb != nullptr) PyException_SetTraceback(exc, tb);
        set_raised(Py_NewRef(exc));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return false;
}

}  // namespace velmar
