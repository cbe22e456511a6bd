// Reference-safe handles for Python objects and the one way errors cross
// between Python and C++.
//
// Rule of the layer: a C++ function that calls into Python either returns a
// value or throws `PyError`, and `PyError` means "the Python error indicator
// is set". At the boundary (a function object's call, a generator step, a
// module's init), `guarded()` turns it back into a NULL return, so no path
// loses an exception or leaks a reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cxxabi.h>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velmar {

// Thrown when the Python error indicator is set.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError(); }

// Sets a Python exception and throws.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raisef(PyObject* type, const char* format, ...);

// ---- interpreter exit ----
//
// Once the interpreter finalises, a thread that asks for the GIL back is
// ended by the interpreter with pthread_exit: an unwind (abi::__forced_unwind)
// through every frame of the thread. Our frames let it pass (no noexcept on
// its way, catch-alls rethrow it) and, as the thread holds no GIL then, touch
// no Python object while it passes: thread_abandoned() says when.
namespace exit_guard {
// Set when the interpreter's exit begins (its atexit callbacks run), before
// any thread can be ended; the cheap test before the real one.
inline std::atomic<bool> begun{false};
bool abandoned() noexcept;
}  // namespace exit_guard

// True while the interpreter finalises and this thread does not hold the GIL.
inline bool thread_abandoned() noexcept {
    return exit_guard::begun.load(std::memory_order_relaxed) && exit_guard::abandoned();
}

// Takes the GIL back after PyEval_SaveThread. Once the interpreter finalises,
// a thread other than the exiting one stays parked here for good, as the
// interpreter's later versions leave such threads, rather than being ended by
// an unwind; in the instant before, the interpreter may still end it with
// one, which this lets pass. The exiting thread takes it back as ever.
void take_gil_back(PyThreadState* state);

// Installs, for the current interpreter, the atexit callback that drains the
// calls in flight before finalisation (module exec runs it).
void watch_interpreter_exit();

// Held for the duration of each call into one of our functions. A call made
// once the interpreter's exit has begun, on any thread but the exiting one
// (its atexit callbacks and last __del__ calls go ahead), waits, without the
// GIL, until the interpreter ends the thread (or, past 5 s, goes ahead); the calls
// already in flight are let finish first. So no thread is inside our code,
// or inside a library call we make (torch releases the GIL and takes it back
// in a noexcept destructor), when finalisation starts.
class CallGate {
public:
    CallGate();
    ~CallGate();
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;
};

// Owning handle; copying increments, destruction decrements.
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() {
        if (p_ != nullptr && !thread_abandoned()) Py_DECREF(p_);
    }

    Ref& operator=(const Ref& other) noexcept {
        Ref tmp(other);
        swap(tmp);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref tmp(std::move(other));
        swap(tmp);
        return *this;
    }

    // Takes over a new reference; throws PyError on NULL (the error is set).
    static Ref steal(PyObject* o) {
        if (o == nullptr) throw_error();
        Ref r;
        r.p_ = o;
        return r;
    }
    // Takes over a new reference that may be NULL without an error.
    static Ref steal_or_null(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        Ref r;
        r.p_ = o;
        return r;
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* o = p_;
        p_ = nullptr;
        return o;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }
    void reset() noexcept { Ref().swap(*this); }

    bool is_none() const noexcept { return p_ == Py_None; }

    Ref attr(const char* name) const;
    Ref attr(PyObject* name) const;
    void set_attr(const char* name, PyObject* value) const;
    void set_attr(PyObject* name, PyObject* value) const;

    template <class... A>
    Ref operator()(A&&... args) const;

private:
    PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref str(const char* s);
Ref str(const std::string& s);
Ref integer(long long v);
Ref floating(double v);

// The interned names of one owner (a module's state), one reference each,
// dropped with the table. Keyed by the literal's address.
class InternTable {
public:
    InternTable() = default;
    InternTable(const InternTable&) = delete;
    InternTable& operator=(const InternTable&) = delete;
    ~InternTable();
    PyObject* find_or_add(const char* s);

private:
    std::unordered_map<const char*, PyObject*> names_;
};

// Makes `table` the one intern() fills on this thread (null: none); returns
// the previous one. The owner of the table sets it for the scope of a call.
InternTable* use_intern_table(InternTable* table) noexcept;

// Interned string for attribute names and keywords (`s` a string literal);
// lives as long as the table current on this thread (SystemError without one).
PyObject* intern(const char* s);
// The same for code that must not throw: NULL with the Python error set.
PyObject* try_intern(const char* s) noexcept;

// Borrowed or new PyObject* from the usual argument kinds of `call`.
inline PyObject* as_ptr(const Ref& r) noexcept { return r.get(); }
inline PyObject* as_ptr(PyObject* o) noexcept { return o; }

// Call with positional arguments (all must be non-NULL).
Ref call_array(PyObject* callable, PyObject* const* args, std::size_t n);

template <class... A>
Ref call(PyObject* callable, A&&... args) {
    PyObject* array[sizeof...(A) + 1] = {as_ptr(args)..., nullptr};
    return call_array(callable, array, sizeof...(A));
}
template <class... A>
Ref call(const Ref& callable, A&&... args) {
    return call(callable.get(), std::forward<A>(args)...);
}

template <class... A>
Ref Ref::operator()(A&&... args) const {
    return call(p_, std::forward<A>(args)...);
}

// Keyword argument for `call_kw`.
struct Kw {
    const char* name;
    PyObject* value;
    Kw(const char* n, PyObject* v) : name(n), value(v) {}
    Kw(const char* n, const Ref& v) : name(n), value(v.get()) {}
};

// Call with positional and keyword arguments.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs);
inline Ref call_kw(const Ref& callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
    return call_kw(callable.get(), args, kwargs);
}

// Method call: obj.name(args...).
template <class... A>
Ref call_method(PyObject* obj, const char* name, A&&... args) {
    PyObject* array[sizeof...(A) + 1] = {obj, as_ptr(args)...};
    return Ref::steal(PyObject_VectorcallMethod(intern(name), array, sizeof...(A) + 1, nullptr));
}
template <class... A>
Ref call_method(const Ref& obj, const char* name, A&&... args) {
    return call_method(obj.get(), name, std::forward<A>(args)...);
}

Ref import(const char* module);
Ref getattr(PyObject* obj, const char* name);
inline Ref getattr(const Ref& obj, const char* name) { return getattr(obj.get(), name); }
void setattr(PyObject* obj, const char* name, PyObject* value);
inline void setattr(PyObject* obj, const char* name, const Ref& value) { setattr(obj, name, value.get()); }

Ref make_tuple(std::initializer_list<PyObject*> items);

// Sets each named field of `target` to the attribute of `source` with that
// name: a table of the library callables a module looks up once.
template <class T>
void bind_attrs(T& target, PyObject* source, std::initializer_list<std::pair<Ref T::*, const char*>> bindings) {
    for (const auto& [field, name] : bindings) target.*field = getattr(source, name);
}
// obj.name if present: 1 with *out set, 0 with *out NULL when absent
// (AttributeError swallowed), -1 with an error set.
int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept;
// dict[key] of an exact dict, borrowed; NULL when absent (a failing lookup,
// such as an unhashable key's, throws).
PyObject* dict_item(PyObject* dict, const char* key);
// The global `name` of a module's dict, NameError as the interpreter's when
// absent; looked up at each use so that a rebinding by the host counts.
Ref global_name(PyObject* module_dict, const char* name);
double to_double(PyObject* o);      // PyFloat_AsDouble with error check
long long to_longlong(PyObject* o); // PyLong_AsLongLong with error check
bool truthy(PyObject* o);           // PyObject_IsTrue with error check

// The boundary: runs f (which returns a new reference as PyObject* or Ref)
// and converts any C++ exception into a Python one.
// Not noexcept: the unwind that ends a thread at interpreter exit passes.
template <class F>
PyObject* guarded(F&& f) {
    try {
        if constexpr (std::is_same_v<decltype(f()), Ref>) {
            return f().release();
        } else {
            return f();
        }
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const PyError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "velmar: error signalled without an exception set");
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "velmar: unknown C++ exception");
        return nullptr;
    }
}

// Same as guarded() for code returning an int status (0 ok, -1 error).
template <class F>
int guarded_status(F&& f) {
    PyObject* r = guarded([&]() -> PyObject* {
        f();
        Py_RETURN_NONE;
    });
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception being raised, taken out of the error indicator: a new
// reference, normalised, its traceback attached; NULL when none is set.
PyObject* take_raised() noexcept;
// Makes `exc` (a reference taken over; NULL clears) the exception being raised.
void set_raised(PyObject* exc) noexcept;

// The saved Python error state, restored when it leaves scope.
class SavedError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedError() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~SavedError() {
        if (!thread_abandoned()) PyErr_SetRaisedException(exc_);
    }
#else
    // Kept as fetched: normalising could run Python code while saving.
    SavedError() noexcept { PyErr_Fetch(&type_, &exc_, &tb_); }
    ~SavedError() {
        if (!thread_abandoned()) PyErr_Restore(type_, exc_, tb_);
    }
#endif
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* exc_ = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
};

// A Python context manager entered for the scope (none when given a null
// Ref); leaving it neither raises nor disturbs an error in flight.
class EnteredContext {
public:
    explicit EnteredContext(Ref ctx) : ctx_(std::move(ctx)) {
        if (ctx_) call_method(ctx_, "__enter__");
    }
    ~EnteredContext() {
        if (!ctx_ || thread_abandoned()) return;
        SavedError keep;
        Ref r = Ref::steal_or_null(PyObject_CallMethod(ctx_.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        if (!r) PyErr_Clear();
    }
    EnteredContext(const EnteredContext&) = delete;
    EnteredContext& operator=(const EnteredContext&) = delete;

private:
    Ref ctx_;
};

// Releases the GIL for the scope. Only for code that touches no Python object.
// Taking it back may end the thread at interpreter exit (take_gil_back), so
// the destructor lets that unwind out.
class NoGil {
public:
    NoGil() noexcept : state_(PyEval_SaveThread()) {}
    ~NoGil() noexcept(false) { take_gil_back(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace velmar
