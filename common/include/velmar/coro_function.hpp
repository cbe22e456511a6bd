// Lets a compiled function that returns a coroutine be recognised as a
// coroutine function, as `async def` functions are: by
// asyncio.iscoroutinefunction and inspect.iscoroutinefunction, and so by
// hosts and test tools that choose between awaiting and calling.
#pragma once

#include "velmar/py.hpp"

namespace velmar {

// Marks `fn` (a function object of the layer, or anything with a __dict__):
// asyncio's `_is_coroutine` marker where asyncio has one, inspect's
// markcoroutinefunction where inspect has it (3.12 and later), and before
// that a `__code__` stub compiled from `async def name(params): pass`, which
// is the only thing inspect.iscoroutinefunction looks at there. The stub
// only describes the signature; calls never run it.
void mark_coroutine_function(PyObject* fn);

}  // namespace velmar
