/*
 * Runs resumable C++ bodies under Python's coroutine protocol. Sending, throwing and iterating all
 * lead to run, which first resumes whatever the coroutine is awaiting and calls the body once that
 * has returned or failed. The body answers with a Step: an awaitable, which run then drives, or a
 * result, which finishes the coroutine. The started, running and finished flags refuse reentry and
 * reuse, and clear_state drops the held objects when the coroutine ends, is closed or is
 * collected. CaughtException gives C++ code the effect of an except block.
 */
#include "velmar/coro.hpp"

#include "layer_types.hpp"
#include "throw_args.hpp"

namespace velmar {
namespace {

// Drops what the body works with, and may be called repeatedly: a second call finds null pointers
// and does nothing. On an abandoned thread the release hook is skipped.
void clear_state(Coro* c) {
    if (c->release != nullptr && !thread_abandoned()) {
        CoroRelease release = c->release;
        // Cleared before the call, so that code run by the hook and leading back here cannot
        // release the state twice.
        c->release = nullptr;
        SavedError keep;
        StateScope scope(Py_TYPE(c));
        release(c);
    }
    for (PyObject*& s : c->slots) Py_CLEAR(s);
    Py_CLEAR(c->awaiting);
}

// The iterator that `await obj` would drive.
PyObject* awaitable_iter(PyObject* obj) {
    // A native coroutine is not an iterator, but PyIter_Send can drive it directly, so it is
    // returned as it is. One of our own takes the am_await route below and comes back as itself.
    if (PyCoro_CheckExact(obj)) return Py_NewRef(obj);
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyObject* it = am->am_await(obj);
    if (it != nullptr && !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Value of a pending StopIteration (new reference); clears it.
PyObject* take_stop_value() {
    // With no error pending the value is None, as for an iterator that just stops. Null comes back
    // only if reading the attribute fails, with that error set.
    PyObject* stop = take_raised();
    PyObject* result = stop ? PyObject_GetAttrString(stop, "value") : Py_NewRef(Py_None);
    Py_XDECREF(stop);
    return result;
}

enum class Mode { Send, Throw };

// One resumption of the coroutine. For Mode::Throw the error is pending.
PySendResult run(Coro* c, PyObject* arg, PyObject** presult, Mode mode) {
    *presult = nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->finished) {
        // Python says this for a thrown exception too; only close() is silent.
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    StateScope scope(Py_TYPE(c));
    Resume how = Resume::Value;
    Ref held = none();
    // What runs below may drop every other reference to the coroutine.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(c));
    // From here until the flag is reset, any call back into this coroutine gets the ValueError
    // above. Each return below must therefore reset it first.
    c->running = 1;
    if (c->awaiting != nullptr) {
        PyObject* out = nullptr;
        if (mode == Mode::Send) {
            // The value sent belongs to the innermost awaited object, not to our body. While that
            // object keeps yielding, its values go straight to the caller and the body is not
            // called.
            PySendResult r = PyIter_Send(c->awaiting, arg, &out);
            if (r == PYGEN_NEXT) {
                c->running = 0;
                *presult = out;
                return PYGEN_NEXT;
            }
            // The awaited object is done or has failed, so it is dropped before the body runs and
            // may await something else. Its result becomes the value of the await expression; its
            // error stays pending for the body.
            Py_CLEAR(c->awaiting);
            if (r == PYGEN_RETURN) {
                held = Ref::steal_or_null(out);
            } else {
                how = Resume::Error;
            }
        } else {
            PyObject* meth = nullptr;
            // The pending error is taken out first, since the attribute lookup and the calls below
            // must not run with an exception set.
            PyObject* thrown = take_raised();
            PyObject* name = try_intern("throw");
            if (name == nullptr || get_optional_attr(c->awaiting, name, &meth) < 0) {
                // leave the new error pending; the thrown one is dropped
                Py_XDECREF(thrown);
                Py_CLEAR(c->awaiting);
                how = Resume::Error;
            } else if (meth == nullptr) {
                // An awaited object without throw() cannot handle the exception, so it is closed,
                // any failure of that is discarded, and the original exception goes to the body
                // instead.
                PyObject* closed = PyObject_CallMethod(c->awaiting, "close", nullptr);
                Py_XDECREF(closed);
                PyErr_Clear();
                Py_CLEAR(c->awaiting);
                set_raised(thrown);
                how = Resume::Error;
            } else {
                out = PyObject_CallOneArg(meth, thrown);
                Py_DECREF(meth);
                Py_XDECREF(thrown);
                if (out != nullptr) {
                    c->running = 0;
                    *presult = out;
                    return PYGEN_NEXT;
                }
                Py_CLEAR(c->awaiting);
                // StopIteration out of throw() means that the awaited object caught the exception
                // and returned. With StopIteration(5), held becomes 5 and the body carries on as
                // if the await had given 5.
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    held = Ref::steal_or_null(take_stop_value());
                    if (!held) how = Resume::Error;
                } else {
                    how = Resume::Error;
                }
            }
        }
    } else if (!c->started) {
        if (mode == Mode::Throw) {
            // Thrown before the body ever ran: nothing can catch it.
            c->running = 0;
            c->finished = 1;
            clear_state(c);
            return PYGEN_ERROR;
        }
        // There is no await expression yet to receive a value. The coroutine stays unstarted, so a
        // later send(None) still works.
        if (arg != Py_None) {
            c->running = 0;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = 1;
        how = Resume::Start;
    } else if (mode == Mode::Throw) {
        how = Resume::Error;
    } else {
        held = Ref::borrow(arg);
    }

    // Each pass calls the body once, then starts the awaitable it asked for. The loop goes round
    // without returning to the caller as long as awaitables finish or fail at their first step.
    for (;;) {
        Step step;
        // The guard turns a C++ exception from the body into a null result with the Python error
        // pending, so nothing is thrown through the interpreter's C frames.
        PyObject* ok = guarded([&]() -> Ref {
            step = c->body(c, how, held.get());
            return none();
        });
        if (ok == nullptr) {
            // A StopIteration escaping the body would read as its return value.
            if (PyErr_ExceptionMatches(PyExc_StopIteration))
                _PyErr_FormatFromCause(PyExc_RuntimeError, "coroutine raised StopIteration");
            c->running = 0;
            c->finished = 1;
            SavedError error;  // across whatever dropping the state runs
            clear_state(c);
            return PYGEN_ERROR;
        }
        Py_DECREF(ok);
        // No awaitable means that the body has returned. The state is dropped before the result is
        // handed out, and an empty result counts as None.
        if (!step.awaitable) {
            c->running = 0;
            c->finished = 1;
            clear_state(c);
            *presult = step.result ? step.result.release() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyObject* it = awaitable_iter(step.awaitable.get());
        // A non-awaitable object is reported inside the body, at its await, where the body can
        // still catch the TypeError.
        if (it == nullptr) {
            how = Resume::Error;
            held = none();
            continue;
        }
        // Stored before the first step, so that cr_await and the garbage collector see the object
        // while its code runs.
        c->awaiting = it;
        PyObject* out = nullptr;
        PySendResult r = PyIter_Send(it, Py_None, &out);
        if (r == PYGEN_NEXT) {
            c->running = 0;
            *presult = out;
            return PYGEN_NEXT;
        }
        Py_CLEAR(c->awaiting);
        // The awaitable finished without suspending. If it returned 7, held is 7 and the next pass
        // resumes the body with it straight away.
        if (r == PYGEN_RETURN) {
            how = Resume::Value;
            held = Ref::steal_or_null(out);
        } else {
            how = Resume::Error;
            held = none();
        }
    }
}

// Translates a send result into the convention of plain methods: a yielded value is returned,
// while a final one is raised as StopIteration. Takes over the reference to result; on an error it
// returns null and leaves the pending exception alone.
PyObject* finish_call(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        if (result == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            // The exception is built by an explicit call because PyErr_SetObject would spread a
            // tuple over the constructor's arguments: for (1, 2) the value would read 1 instead of
            // the whole tuple.
            PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, result);
            if (exc != nullptr) {
                PyErr_SetObject(PyExc_StopIteration, exc);
                Py_DECREF(exc);
            }
        }
        Py_DECREF(result);
    }
    return nullptr;
}

// Hands a final result over directly, which spares the StopIteration that send() has to create for
// it.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return run(reinterpret_cast<Coro*>(self), arg, result, Mode::Send);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* result = nullptr;
    PySendResult r = run(reinterpret_cast<Coro*>(self), arg, &result, Mode::Send);
    return finish_call(r, result);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult r = run(reinterpret_cast<Coro*>(self), Py_None, &result, Mode::Send);
    // For tp_iternext, null with no error set already means exhausted, so a None result needs no
    // exception object.
    if (r == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // plain StopIteration
    }
    return finish_call(r, result);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* c = reinterpret_cast<Coro*>(self);
    // Bad arguments raise TypeError and leave the coroutine as it was, even
    // while it runs, as Python's does.
    if (!set_thrown_error(args, nargs)) return nullptr;
    if (c->running) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult r = run(c, nullptr, &result, Mode::Throw);
    return finish_call(r, result);
}

// Ends the coroutine without resuming its body: the awaited object is closed if it has a close(),
// then the state is dropped. Closing a finished coroutine does nothing, and closing one that never
// ran also keeps coro_finalize from warning about it.
PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<Coro*>(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->finished) Py_RETURN_NONE;
    StateScope scope(Py_TYPE(self));
    Ref keep = Ref::borrow(self);
    PyObject* awaiting = c->awaiting;
    // The reference moves to the local variable, so clear_state cannot drop it a second time; it
    // is released after the close() call.
    c->awaiting = nullptr;
    c->finished = 1;
    int failed = 0;
    if (awaiting != nullptr) {
        // Calls back into us while the awaited object closes are refused.
        c->running = 1;
        PyObject* meth = nullptr;
        PyObject* name = try_intern("close");
        if (name == nullptr || get_optional_attr(awaiting, name, &meth) < 0) {
            failed = 1;
        } else if (meth != nullptr) {
            PyObject* r = PyObject_CallNoArgs(meth);
            Py_DECREF(meth);
            if (r == nullptr) failed = 1;
            Py_XDECREF(r);
        }
        Py_DECREF(awaiting);
        c->running = 0;
    }
    if (failed) {
        // The error from close() is set aside while the state is dropped, since destructors may
        // run Python code, and is pending again on return.
        SavedError error;
        clear_state(c);
        return nullptr;
    }
    clear_state(c);
    Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) {
    // A second `await` on a coroutine suspended in another would steal its
    // resumptions.
    auto* c = reinterpret_cast<Coro*>(self);
    if (c->awaiting != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    // The coroutine is its own iterator, as coro_iternext and coro_am_send sit on the same type.
    return Py_NewRef(self);
}

PyObject* coro_get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<Coro*>(self)->running); }
// Compiled coroutines record no place of origin.
PyObject* coro_get_origin(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* coro_get_await(PyObject* self, void*) {
    PyObject* a = reinterpret_cast<Coro*>(self)->awaiting;
    return Py_NewRef(a ? a : Py_None);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(coro_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in coroutine,\nreturn next iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* coro_repr(PyObject* self) {
    return layer_repr("coroutine object", reinterpret_cast<Coro*>(self)->qualname, self);
}

// Must visit the references that clear_state drops, the awaited object and the slots, or a cycle
// through them would not be collected.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<Coro*>(self);
    Py_VISIT(c->awaiting);
    return visit_instance(self, c->slots, visit, arg);
}

int coro_clear(PyObject* self) {
    // Its state is gone: any later resumption must find it finished.
    reinterpret_cast<Coro*>(self)->finished = 1;
    clear_state(reinterpret_cast<Coro*>(self));
    return 0;
}

// The interpreter's warning for a coroutine dropped before it ever ran, so
// that a forgotten `await` shows. Same route as Python's own: through
// warnings._warn_unawaited_coroutine when the module is there (filters,
// -W error and tracemalloc's origin apply), else the C warning call; a
// warning turned into an error cannot propagate from here and is reported
// as unraisable.
void warn_unawaited(PyObject* self) {
    int warned = 0;
    // Late in shutdown there may be no module table to look in: the C route then.
    PyObject* name = try_intern("warnings");
    PyObject* warnings = name ? PyImport_GetModule(name) : nullptr;
    if (warnings == nullptr) PyErr_Clear();
    PyObject* fn = nullptr;
    if (warnings != nullptr) {
        name = try_intern("_warn_unawaited_coroutine");
        if (name == nullptr || get_optional_attr(warnings, name, &fn) < 0) PyErr_Clear();
    }
    Py_XDECREF(warnings);
    if (fn != nullptr) {
        PyObject* r = PyObject_CallOneArg(fn, self);
        Py_DECREF(fn);
        // A RuntimeWarning raised as an error, as under -W error, still counts as shown. After any
        // other failure the error is reported and the C route below warns instead.
        if (r != nullptr || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = 1;
        Py_XDECREF(r);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         reinterpret_cast<Coro*>(self)->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

// Warns only for a coroutine that was neither started nor closed. The pending error is kept, since
// an object can be dropped while an exception is propagating.
void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<Coro*>(self);
    if (c->started || c->finished) return;
    SavedError keep;
    StateScope scope(Py_TYPE(self));
    warn_unawaited(self);
}

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<Coro*>(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by the warning's code
    // The finalizer above needs the object intact, so it runs first. Untracking then comes before
    // the clearing, which can trigger a collection that must not visit a half-destroyed object.
    PyObject_GC_UnTrack(self);
    clear_state(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    free_instance(self);
}

}  // namespace

PyObject* make_coroutine_type(PyObject* module) {
    return new_layer_type(module,
                          {"velmar.coroutine",
                           "A coroutine of a compiled velmar function.",
                           sizeof(Coro),
                           coro_repr,
                           coro_traverse,
                           coro_clear,
                           coro_dealloc,
                           name_members<Coro>,
                           coro_getset,
                           coro_methods,
                           0,
                           coro_iternext,
                           {{Py_am_await, reinterpret_cast<void*>(coro_await)},
                            {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
                            {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)}},
                           "Coroutine"});
}

Ref make_coroutine(CoroBody body, const char* name, const char* qualname, std::initializer_list<PyObject*> slots) {
    Ref n = str(name);
    Ref q = str(qualname);
    return make_coroutine(body, n.get(), q.get(), slots);
}

// Takes its own references to the names and the slots, so callers keep theirs; a null slot is
// allowed and stays null.
Ref make_coroutine(CoroBody body, PyObject* name, PyObject* qualname, std::initializer_list<PyObject*> slots) {
    auto* c = new_instance<Coro>(&ModuleState::coroutine_type);
    c->body = body;
    c->release = nullptr;
    // Slots that get no object must be null as well, because clear_state and traversal go over the
    // whole array.
    for (PyObject*& s : c->slots) s = nullptr;
    std::size_t i = 0;
    for (PyObject* o : slots) {
        if (i >= sizeof(c->slots) / sizeof(c->slots[0])) break;
        c->slots[i++] = Py_XNewRef(o);
    }
    c->awaiting = nullptr;
    c->state = 0;
    c->started = 0;
    c->finished = 0;
    c->running = 0;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    // Tracked only once all fields are set, since the collector may traverse the object from here
    // on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

// Identifies a coroutine by both its type and its body function, so a caller can rely on the slot
// layout of that body. Returns a borrowed pointer, or null without an error set.
Coro* coroutine_of(PyObject* o, CoroBody body) noexcept {
    ModuleState* state = current_state_or_null();
    if (state == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(o)) != state->coroutine_type) return nullptr;
    auto* c = reinterpret_cast<Coro*>(o);
    return c->body == body ? c : nullptr;
}

// ---- CaughtException ----

CaughtException::CaughtException() {
    value_ = take_raised();  // owned
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    // PyErr_SetExcInfo steals its arguments.
    PyObject* type = value_ ? Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value_))) : nullptr;
    PyErr_SetExcInfo(type, Py_XNewRef(value_), value_ ? PyException_GetTraceback(value_) : nullptr);
}

CaughtException::~CaughtException() {
    if (thread_abandoned()) return;
    // Gives back the references taken in the constructor, so the outer handled exception is
    // current again.
    PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_);
    Py_XDECREF(value_);
}

// False for exceptions outside Exception, such as KeyboardInterrupt or asyncio.CancelledError, and
// when nothing was caught.
bool CaughtException::is_ordinary() const noexcept {
    return value_ != nullptr && PyObject_TypeCheck(value_, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

void CaughtException::reraise() {
    // Ownership moves to the pending error, so the destructor, which runs as PyError unwinds,
    // finds null and drops nothing.
    PyObject* v = value_;
    value_ = nullptr;
    set_raised(v);
    throw PyError();
}

}  // namespace velmar
