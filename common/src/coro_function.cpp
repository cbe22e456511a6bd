/*
 * Makes a compiled function pass Python's checks for coroutine functions. It sets the marker
 * asyncio looks for, then uses inspect's own marking call where there is one, and otherwise
 * attaches the code object of a compiled stub.
 */
#include "velmar/coro_function.hpp"

namespace velmar {

void mark_coroutine_function(PyObject* fn) {
    Ref coroutines = import("asyncio.coroutines");
    PyObject* marker = nullptr;
    if (get_optional_attr(coroutines.get(), intern("_is_coroutine"), &marker) < 0) throw PyError();
    if (marker != nullptr) {
        Ref m = Ref::steal(marker);
        setattr(fn, "_is_coroutine", m);
    }

    Ref inspect = import("inspect");
    PyObject* mark = nullptr;
    if (get_optional_attr(inspect.get(), intern("markcoroutinefunction"), &mark) < 0) throw PyError();
    if (mark != nullptr) {
        Ref m = Ref::steal(mark);
        call(m, fn);
        return;
    }

    // Before 3.12: a code object with the coroutine flag and the same parameters.
    Ref params = getattr(getattr(getattr(fn, "__signature__"), "parameters"), "keys");
    Ref names = call(params);
    Ref joined = call_method(str(", "), "join", names);
    Ref name = getattr(fn, "__name__");
    // For a function f with parameters x and y the source reads "async def f(x, y): pass".
    Ref source = Ref::steal(PyUnicode_FromFormat("async def %U(%U): pass\n", name.get(), joined.get()));
    Ref module = getattr(fn, "__module__");
    Ref filename = Ref::steal(PyUnicode_FromFormat("<%S>", module.get()));
    // The text belongs to source, which must outlive the compilation.
    const char* text = PyUnicode_AsUTF8(source.get());
    if (text == nullptr) throw PyError();
    Ref outer = Ref::steal(Py_CompileStringObject(text, filename.get(), Py_file_input, nullptr, -1));
    Ref consts = getattr(outer, "co_consts");
    // The module's constants can include plain values such as None; the stub's body is the one
    // that is a code object.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); i++) {
        PyObject* c = PyTuple_GET_ITEM(consts.get(), i);
        if (!PyCode_Check(c)) continue;
        Ref code = Ref::borrow(c);
        // Older interpreters lack co_qualname, and replace() would refuse the keyword there.
        if (PyObject_HasAttrString(code.get(), "co_qualname")) {
            Ref qualname = getattr(fn, "__qualname__");
            code = call_kw(getattr(code, "replace"), {}, {{"co_qualname", qualname}});
        }
        setattr(fn, "__code__", code);
        return;
    }
    raise(PyExc_SystemError, "velmar: no code object for the coroutine function stub");
}

}  // namespace velmar
