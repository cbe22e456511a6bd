// A running delivery must not be collected, so its task is held until it
// ends (its coroutine lets go of it, or a done callback does). The set that
// holds a loop's tasks hangs on the loop itself: a loop closed with
// deliveries in flight then takes them along when it goes, where one
// module-wide set would keep them, and their results, for good. Loops that
// take no attribute get an entry here instead, dropped at a later dispatch
// once the loop is closed.
#include "notifier.hpp"

namespace velmar::notifier {
namespace {

// Clears an ordinary error (the caller then falls back); anything else goes on.
void clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError();
    PyErr_Clear();
}

Ref unattached_tasks(PyObject* loop) {
    Ref key = Ref::steal(PyLong_FromVoidPtr(loop));
    PyObject* entry = PyDict_GetItemWithError(globals().unattached.get(), key.get());
    if (entry == nullptr && PyErr_Occurred()) throw PyError();
    if (entry != nullptr && PyTuple_GET_ITEM(entry, 0) == loop) return Ref::borrow(PyTuple_GET_ITEM(entry, 1));
    Ref tasks = Ref::steal(PySet_New(nullptr));
    Ref pair = make_tuple({loop, tasks.get()});
    if (PyDict_SetItem(globals().unattached.get(), key.get(), pair.get()) < 0) throw PyError();
    return tasks;
}

// Drops the entries of closed loops and of loops with nothing in flight.
void sweep_unattached(PyObject* current) {
    if (PyDict_GET_SIZE(globals().unattached.get()) == 0) return;
    Ref items = Ref::steal(PyDict_Items(globals().unattached.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* pair = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        PyObject* loop = PyTuple_GET_ITEM(pair, 0);
        if (loop == current) continue;
        bool drop = PySet_GET_SIZE(PyTuple_GET_ITEM(pair, 1)) == 0;
        if (!drop) {
            Ref closed = Ref::steal_or_null(PyObject_CallMethod(loop, "is_closed", nullptr));
            drop = !closed || PyObject_IsTrue(closed.get()) != 0;
            if (PyErr_Occurred()) clear_ordinary_error();
        }
        if (drop && PyDict_DelItem(globals().unattached.get(), key) < 0) PyErr_Clear();
    }
}

// The set that holds the tasks of `loop`, found or made.
Ref tasks_of(PyObject* loop) {
    PyObject* found = nullptr;
    if (get_optional_attr(loop, globals().held_attr.get(), &found) < 0) clear_ordinary_error();
    Ref found_ref = Ref::steal_or_null(found);
    if (found_ref && PySet_CheckExact(found)) return found_ref;
    Ref tasks = Ref::steal(PySet_New(nullptr));
    if (PyObject_SetAttr(loop, globals().held_attr.get(), tasks.get()) == 0) return tasks;
    clear_ordinary_error();
    return unattached_tasks(loop);
}

// What a weak reference points at, held; empty once it is gone.
Ref weak_target(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) throw PyError();
    return Ref::steal_or_null(target);
#else
    PyObject* target = PyWeakref_GetObject(ref);
    if (target == nullptr) throw PyError();
    return target == Py_None ? Ref() : Ref::borrow(target);
#endif
}

}  // namespace

Ref held_tasks(PyObject* loop) {
    // Most dispatches run on the loop of the one before.
    if (globals().cached_loop && weak_target(globals().cached_loop.get()).get() == loop) {
        Ref held = weak_target(globals().cached_held.get());
        if (held) {
            sweep_unattached(loop);
            return held;
        }
    }
    Ref held = tasks_of(loop);
    globals().cached_loop = Ref::steal_or_null(PyWeakref_NewRef(loop, nullptr));
    globals().cached_held = Ref::steal_or_null(PyWeakref_NewRef(held.get(), nullptr));
    if (!globals().cached_loop || !globals().cached_held) {
        clear_ordinary_error();
        globals().cached_loop.reset();
    }
    sweep_unattached(loop);
    return held;
}

void hold_task(PyObject* task) {
    Ref held = held_tasks(call(globals().get_running_loop).get());
    if (PySet_Add(held.get(), task) < 0) throw PyError();
    call_method(task, "add_done_callback", getattr(held, "discard"));
}

}  // namespace velmar::notifier
