// An awaitable coroutine object driven by a C++ state machine.
//
// The body runs at the first send and again whenever an awaitable it asked
// for finishes. It answers each time with either "await this awaitable"
// (the coroutine then delegates send/throw/close to it, as `await` does) or
// "return this value". The object has __await__, am_send, send, throw and
// close, so `await`, asyncio.create_task, gather and wait_for drive it as
// they drive Python's own coroutines; cancellation thrown into it reaches
// the awaitable it is waiting on.
#pragma once

#include "velmar/py.hpp"

namespace velmar {

struct Coro;

enum class Resume {
    Start,  // first run; value is None
    Value,  // the awaited awaitable returned `value`
    Error,  // the awaited awaitable raised: the Python error is set
};

struct Step {
    Ref awaitable;  // set: await it
    Ref result;     // otherwise: return this (None when empty)
    static Step await_(Ref a) {
        Step s;
        s.awaitable = std::move(a);
        return s;
    }
    static Step return_(Ref v = none()) {
        Step s;
        s.result = std::move(v);
        return s;
    }
};

// On Resume::Error the body either handles the error (clears it, e.g. with
// CaughtException) or throws PyError to let it propagate out of the coroutine.
using CoroBody = Step (*)(Coro* self, Resume how, PyObject* value);

// Called once, when the coroutine lets go of its state: at its end (it
// returned, raised or was closed) and when it goes without ending (a throw
// before its first step, or collected unfinished). It runs before the slots
// are cleared, with the module current and any pending Python error saved
// around it; it must not throw, nor leave an error set.
using CoroRelease = void (*)(Coro* self);

struct Coro {
    PyObject_HEAD
    CoroBody body;
    CoroRelease release;  // null: nothing to run (see CoroRelease)
    PyObject* slots[8];   // owned state, visible to the GC
    PyObject* awaiting;  // the iterator being delegated to
    int state;           // free for the body's bookkeeping
    int started;
    int finished;
    int running;
    PyObject* name;
    PyObject* qualname;
};

Ref make_coroutine(CoroBody body, const char* name, const char* qualname, std::initializer_list<PyObject*> slots);
// Same with the names as str objects (kept by reference): for coroutines made
// on a hot path, where building two strings per call shows.
Ref make_coroutine(CoroBody body, PyObject* name, PyObject* qualname, std::initializer_list<PyObject*> slots);

// `o` as a coroutine of the current module that runs `body`; null for any
// other object.
Coro* coroutine_of(PyObject* o, CoroBody body) noexcept;

// Takes the pending Python error and makes it the exception being handled
// (sys.exc_info()) for the scope, as inside an `except` block, so that
// logging's exception() sees it. Restores the previous state on exit and
// drops the error.
class CaughtException {
public:
    CaughtException();
    ~CaughtException();
    CaughtException(const CaughtException&) = delete;
    CaughtException& operator=(const CaughtException&) = delete;
    PyObject* value() const noexcept { return value_; }
    // True for Exception and its subclasses (not BaseException-only kinds).
    bool is_ordinary() const noexcept;
    // Puts the error back as the pending one (to propagate it).
    [[noreturn]] void reraise();

private:
    PyObject* value_ = nullptr;
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_tb_ = nullptr;
};

}  // namespace velmar
