// The native scoring paths of the monitor (CPU only).
//
// Batches: the network runs through the tensor library as always; the
// standardisation of Z, the residuals and the quadratic form then run as
// one native pass over the rows (GIL released, two threads for large
// batches) instead of NumPy block arithmetic, a concatenation and an
// einsum. The numbers are the same: the float32 operations are the same
// IEEE operations, and the 64-bit sum runs in einsum's order, which is
// checked against np.einsum once per width.
//
// Whatever these paths do not recognise (another device, other dtypes,
// layouts or shapes) is left to the library
// path, which also raises the errors.
#pragma once

#include "pairwatch.hpp"

#include "kernels/quad_form.hpp"

#include <memory>

namespace velmar::pairwatch {

class Buffer;

class NativeBatch {
public:
    NativeBatch();
    ~NativeBatch();
    NativeBatch(const NativeBatch&) = delete;
    NativeBatch& operator=(const NativeBatch&) = delete;

    // Before the forward pass: false when the monitor's state or Z is not
    // what the native pass reads.
    bool prepare(PyObject* self, PyObject* Z);
    // After it: the float64 scores, or NULL when the network's means do not
    // have the expected form (the caller then takes the library path).
    Ref finish(PyObject* mus);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace velmar::pairwatch
