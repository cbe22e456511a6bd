// The bound on deliveries held per monitor (max_pending): each scheduled
// delivery takes a place in the notifier's counts and gives it back once,
// when it ends or goes without ending. A delivery of ours gives it back from
// its own coroutine (dispatch.cpp); any other takes the done-callback route
// below.
#include "notifier.hpp"

namespace velmar::notifier {
namespace {

long long held_for(PyObject* pending, PyObject* monitor_id) {
    PyObject* n = PyDict_GetItemWithError(pending, monitor_id);
    if (n == nullptr && PyErr_Occurred()) throw PyError();
    return n ? to_longlong(n) : 0;
}

// The place of a delivery that is not ours, given back once: when its task
// ends (a done callback), or when the task goes without ending (a loop closed
// with it in flight drops its callbacks, and with them this).
struct Place {
    PyObject* pending;     // owned
    PyObject* monitor_id;  // owned
    bool given_back = false;
};

void give_back(Place* place) {
    if (place->given_back) return;
    place->given_back = true;
    give_back_place(place->pending, place->monitor_id);
}

Place* place_of(PyObject* capsule) { return static_cast<Place*>(PyCapsule_GetPointer(capsule, "velmar.place")); }

void drop_place(PyObject* capsule) {
    Place* place = place_of(capsule);
    if (place == nullptr || thread_abandoned()) return;
    {
        SavedError keep;
        try {
            give_back(place);
        } catch (const PyError&) {
            PyErr_WriteUnraisable(capsule);
        }
    }
    Py_DECREF(place->pending);
    Py_DECREF(place->monitor_id);
    delete place;
}

// The done callback (the task it gets is not needed).
PyObject* task_done(PyObject* capsule, PyObject*) {
    return guarded([&] {
        Place* place = place_of(capsule);
        if (place == nullptr) throw PyError();
        give_back(place);
        return none();
    });
}

PyMethodDef g_task_done_def = {"_give_back_place", task_done, METH_O, nullptr};

}  // namespace

Ref pending_counts(PyObject* self) {
    Ref pending = Ref::steal(PyObject_GetAttr(self, globals().pending_attr.get()));
    if (!PyDict_CheckExact(pending.get())) raise(PyExc_TypeError, "Notifier._pending must be a dict");
    return pending;
}

long long held_at_limit(PyObject* self, PyObject* pending, PyObject* monitor_id) {
    Ref limit_obj = Ref::steal(PyObject_GetAttr(self, globals().max_pending_attr.get()));
    long long limit = to_ll_arg(limit_obj.get(), "max_pending");
    long long held = held_for(pending, monitor_id);
    return held >= limit ? held : -1;
}

void count_place(PyObject* pending, PyObject* monitor_id) {
    long long held = held_for(pending, monitor_id);
    if (PyDict_SetItem(pending, monitor_id, integer(held + 1).get()) < 0) throw PyError();
}

void give_back_place(PyObject* pending, PyObject* monitor_id) {
    long long held = held_for(pending, monitor_id);
    if (held <= 1) {
        if (held == 1 && PyDict_DelItem(pending, monitor_id) < 0) throw PyError();
    } else if (PyDict_SetItem(pending, monitor_id, integer(held - 1).get()) < 0) {
        throw PyError();
    }
}

void take_place(PyObject* pending, PyObject* monitor_id, PyObject* task) {
    auto* place = new Place{Py_NewRef(pending), Py_NewRef(monitor_id)};
    Ref capsule = Ref::steal_or_null(PyCapsule_New(place, "velmar.place", drop_place));
    if (!capsule) {
        Py_DECREF(place->pending);
        Py_DECREF(place->monitor_id);
        delete place;
        throw PyError();
    }
    place->given_back = true;  // not taken yet: nothing to give back if what follows fails
    Ref callback = Ref::steal(PyCFunction_New(&g_task_done_def, capsule.get()));
    call_method(task, "add_done_callback", callback);
    count_place(pending, monitor_id);
    place->given_back = false;
}

}  // namespace velmar::notifier
