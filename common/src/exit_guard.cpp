// What the layer does about interpreter exit while other threads are inside
// our calls (velmar/py.hpp, "interpreter exit").
//
// At finalisation the interpreter ends a thread that asks for the GIL back
// with pthread_exit. Through our own frames that unwind is safe (see
// py.hpp); through a library's it may not be: torch takes the GIL back in a
// noexcept destructor, so a thread ended inside a torch call that one of our
// calls made aborts the whole process. Hence the gate: when the exit begins
// (the atexit callbacks run, before finalisation), new calls wait and the
// ones in flight are let finish, so no thread is inside one when it starts.
// The thread that runs the exit itself (the atexit callbacks, then the
// finalisation with its last __del__ calls) is never held: the interpreter
// does not end it, and it is the one every wait would be waiting for.
#include "velmar/py.hpp"

#include <chrono>
#include <thread>

namespace velmar {
namespace {

// Threads inside a call, and whether new calls wait.
std::atomic<long> g_inside{0};
std::atomic<bool> g_closing{false};
// The thread that runs the exit: the one that ran our atexit callback, as
// the interpreter runs its atexit callbacks and then finalises on one thread.
std::atomic<unsigned long> g_exiting_thread{0};

bool is_exiting_thread() noexcept { return g_closing.load() && g_exiting_thread.load() == PyThread_get_thread_ident(); }

// How long the exit waits for the calls in flight, and a call made after it
// began for the interpreter to end its thread, before going ahead: a call that
// does not end (a long training, or one waiting on the exiting thread) must
// not hold the exit, nor a host's own atexit callback that joins a thread.
constexpr auto kExitWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(1);

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A call made after the exit began: without the GIL, wait for finalisation
// (then stay parked) or, past kExitWait, take the GIL back and go ahead.
void wait_out_exit() {
    PyThreadState* state = PyEval_SaveThread();
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    while (std::chrono::steady_clock::now() < until) {
        if (finalizing()) park_forever();
        std::this_thread::sleep_for(kPoll);
    }
    take_gil_back(state);
}

PyObject* on_exit(PyObject*, PyObject*) {
    // Only the main interpreter's exit ends threads; a subinterpreter's has
    // none of ours left (it refuses to end while other threads run).
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) Py_RETURN_NONE;
    g_exiting_thread.store(PyThread_get_thread_ident());
    exit_guard::begun.store(true);
    g_closing.store(true);
    if (g_inside.load() > 0) {
        PyThreadState* state = PyEval_SaveThread();
        const auto until = std::chrono::steady_clock::now() + kExitWait;
        while (g_inside.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
        PyEval_RestoreThread(state);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_on_exit_def = {"_velmar_exit_gate", on_exit, METH_NOARGS, nullptr};

}  // namespace

bool exit_guard::abandoned() noexcept { return finalizing() && !PyGILState_Check(); }

void take_gil_back(PyThreadState* state) {
    if (finalizing() && !is_exiting_thread()) park_forever();
    PyEval_RestoreThread(state);
}

void watch_interpreter_exit() {
    Ref hook = Ref::steal(PyCFunction_New(&g_on_exit_def, nullptr));
    call_method(import("atexit"), "register", hook);
}

// Gated calls this thread is inside: a call made from within another of ours
// (a forward hook, a model's forward the extractor runs) goes on, since the
// exit already waits for the outer one; made to wait, it would hold the outer
// call, and with it the exit, until both waits ran out.
thread_local int t_depth = 0;

CallGate::CallGate() {
    // Counted first, then the flag read: the exit sets the flag, then reads
    // the count, so one of the two sees the other.
    g_inside.fetch_add(1);
    if (t_depth > 0 || !g_closing.load() || is_exiting_thread()) {
        t_depth++;
        return;
    }
    g_inside.fetch_sub(1);
    wait_out_exit();
    g_inside.fetch_add(1);
    t_depth++;
}

CallGate::~CallGate() {
    t_depth--;
    g_inside.fetch_sub(1);
}

}  // namespace velmar
