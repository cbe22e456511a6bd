// A lazy generator object: nothing runs at the call that creates it; each
// step runs a C++ function on the generator's own state. It speaks the
// generator protocol (iter/next, send, throw, close) and registers as a
// collections.abc.Generator.
#pragma once

#include "velmar/py.hpp"

namespace velmar {

struct LazyGen;

// One step: returns the next value (new reference), or a null Ref to finish.
// Throws PyError on failure (the generator then ends with that error).
using GenStep = Ref (*)(LazyGen* gen);

struct LazyGen {
    PyObject_HEAD
    GenStep step;
    PyObject* slots[4];  // owned state, visible to the GC
    Py_ssize_t index;    // free for the step's bookkeeping
    int started;
    int finished;
    PyObject* name;
    PyObject* qualname;
};

// A new generator; `slots` are borrowed here and owned by the generator.
Ref make_generator(GenStep step, const char* name, const char* qualname, std::initializer_list<PyObject*> slots);

// Replaces slot i (steals nothing, keeps a new reference).
void gen_set_slot(LazyGen* gen, int i, PyObject* value);

}  // namespace velmar
