/*
 * Implements `velmar.generator`, an iterator whose values come from a native step function instead
 * of a Python frame. `make_generator` stores the step and up to four state objects, and each
 * resumption through next or send runs the step once. A null result ends the generator for good,
 * with or without an error. The `started` field is 0 before the first step, -1 while a step runs
 * and 1 afterwards; together with `finished` it decides whether a call may proceed.
 */
#include "velmar/lazygen.hpp"

#include "layer_types.hpp"
#include "throw_args.hpp"

namespace velmar {
namespace {

// Py_CLEAR empties the slot before releasing the object, so code run by that release finds null
// and not a dying object.
void clear_slots(LazyGen* g) {
    for (PyObject*& s : g->slots) Py_CLEAR(s);
}

bool refuse_if_running(LazyGen* g) {
    if (g->started >= 0) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

// The flag is set before the slots are dropped, because dropping them can run Python code that
// resumes this generator; it must then see the end and not step over missing state.
void finish(LazyGen* g) {
    g->finished = 1;
    clear_slots(g);
}

PyObject* gen_iternext(PyObject* self) {
    auto* g = reinterpret_cast<LazyGen*>(self);
    if (refuse_if_running(g)) return nullptr;
    // Null without an error set is how an iterator signals exhaustion.
    if (g->finished) return nullptr;
    StateScope scope(Py_TYPE(self));
    // The step may run Python code that drops every other reference to us.
    Ref keep = Ref::borrow(self);
    g->started = -1;  // running: every re-entrant call is refused
    PyObject* r = guarded([&]() -> Ref { return g->step(g); });
    g->started = 1;
    if (r == nullptr) {
        // A StopIteration escaping a step would end the iteration silently:
        // replaced, as the interpreter does for a generator's frame.
        if (PyErr_ExceptionMatches(PyExc_StopIteration))
            _PyErr_FormatFromCause(PyExc_RuntimeError, "generator raised StopIteration");
        SavedError error;  // across whatever dropping the state runs
        // Reached both on an error and on a normal end, so the state objects are released as soon
        // as the generator has nothing more to yield.
        finish(g);
    }
    return r;
}

// The value is checked but never reaches the step, so sending to a started generator acts like
// next(). A generator closed before its first step skips the check and goes on to StopIteration.
PyObject* gen_send(PyObject* self, PyObject* value) {
    auto* g = reinterpret_cast<LazyGen*>(self);
    if (g->started == 0 && value != Py_None && !g->finished) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* r = gen_iternext(self);
    // Unlike the iterator slot, a method may not return null without an exception, so a silent end
    // is made explicit.
    if (r == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* g = reinterpret_cast<LazyGen*>(self);
    // Bad arguments leave the generator as it was.
    if (!set_thrown_error(args, nargs)) return nullptr;
    if (g->started < 0) {
        PyErr_Clear();
        refuse_if_running(g);
        return nullptr;
    }
    // Nothing of ours can catch it: the generator ends with the exception.
    StateScope scope(Py_TYPE(self));
    Ref keep = Ref::borrow(self);
    // Holds the thrown exception aside while `finish` releases objects whose cleanup may run
    // Python code, so that it is still the one the caller gets.
    SavedError thrown;
    finish(g);
    return nullptr;
}

// Only drops the state and never runs the step, so closing a generator that is fresh or already
// finished works the same way.
PyObject* gen_close(PyObject* self, PyObject*) {
    auto* g = reinterpret_cast<LazyGen*>(self);
    if (refuse_if_running(g)) return nullptr;
    StateScope scope(Py_TYPE(self));
    Ref keep = Ref::borrow(self);
    finish(g);
    Py_RETURN_NONE;
}

PyObject* gen_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<LazyGen*>(self)->started < 0);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, "send(value) -> next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gen_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in generator, ending it."},
    {"close", gen_close, METH_NOARGS, "close() -> end the generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* gen_repr(PyObject* self) {
    return layer_repr("generator object", reinterpret_cast<LazyGen*>(self)->qualname, self);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    return visit_instance(self, reinterpret_cast<LazyGen*>(self)->slots, visit, arg);
}

int gen_clear(PyObject* self) {
    // Its state is gone: any later resumption must find it finished.
    reinterpret_cast<LazyGen*>(self)->finished = 1;
    clear_slots(reinterpret_cast<LazyGen*>(self));
    return 0;
}

void gen_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<LazyGen*>(self);
    PyObject_GC_UnTrack(self);
    clear_slots(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    free_instance(self);
}

}  // namespace

PyObject* make_generator_type(PyObject* module) {
    return new_layer_type(module,
                          {"velmar.generator",
                           "A lazy generator of a compiled velmar function.",
                           sizeof(LazyGen),
                           gen_repr,
                           gen_traverse,
                           gen_clear,
                           gen_dealloc,
                           name_members<LazyGen>,
                           gen_getset,
                           gen_methods,
                           0,
                           gen_iternext,
                           {},
                           "Generator"});
}

// The strings are made before the instance, so a failure there leaves no half-built object behind.
// `new_instance` needs a current module and returns memory that is not zeroed.
Ref make_generator(GenStep step, const char* name, const char* qualname, std::initializer_list<PyObject*> slots) {
    Ref n = str(name);
    Ref q = str(qualname);
    auto* g = new_instance<LazyGen>(&ModuleState::generator_type);
    g->step = step;
    // Slots without a matching argument must be null, since traversal and clearing look at all of
    // them.
    for (PyObject*& s : g->slots) s = nullptr;
    int i = 0;
    for (PyObject* o : slots) {
        if (i >= 4) break;
        g->slots[i++] = Py_XNewRef(o);
    }
    g->index = 0;
    g->started = 0;
    g->finished = 0;
    g->name = n.release();
    g->qualname = q.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

// Takes its own reference to `value`, where null empties the slot; `i` must be a valid slot index.
// The old object goes last, as its release may run code that looks at the slot.
void gen_set_slot(LazyGen* gen, int i, PyObject* value) {
    PyObject* old = gen->slots[i];
    gen->slots[i] = Py_XNewRef(value);
    Py_XDECREF(old);
}

}  // namespace velmar
