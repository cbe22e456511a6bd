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

#include "kernels/context_features.hpp"
#include "kernels/quad_form.hpp"

#include <cstring>
#include <memory>

namespace velmar::pairwatch {

// A strided view of an object's memory through the buffer protocol.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_ && !thread_abandoned()) PyBuffer_Release(&view_);
    }
    // A strided view of `obj` with element format `fmt` ("f" or "d") and
    // `ndim` dimensions; false (no error set) when it has none such.
    bool open(PyObject* obj, const char* fmt, int ndim, int flags = PyBUF_RECORDS_RO) {
        if (held_) {  // a view opened before is let go
            PyBuffer_Release(&view_);
            held_ = false;
        }
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        const Py_ssize_t itemsize = fmt[0] == 'd' ? (Py_ssize_t)sizeof(double) : (Py_ssize_t)sizeof(float);
        if (view_.ndim != ndim || view_.format == nullptr || std::strcmp(view_.format, fmt) != 0 ||
            view_.itemsize != itemsize)
            return false;
        for (int i = 0; i < ndim; i++)
            if (view_.strides[i] % view_.itemsize != 0) return false;
        return true;
    }
    Py_ssize_t shape(int i) const { return view_.shape[i]; }
    std::int64_t stride(int i) const { return view_.strides[i] / view_.itemsize; }
    template <class T>
    T* data() const {
        return static_cast<T*>(view_.buf);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// True when the monitor's device is the CPU.
bool on_cpu(PyObject* self);

// block_sizes (a tuple of non-negative ints), z_means and z_scales (float32
// vectors of the block widths) and inv_cov (float64, dim x dim).
struct Stats {
    std::vector<std::int64_t> start, size;
    std::int64_t dim = 0;
    std::vector<Buffer> means, scales;
    Buffer cov;
};

// False when the monitor's statistics are not what the native passes read.
bool load_stats(PyObject* self, Stats& st);

// The rows the network reads: the engineer's output, or S itself with the
// statistics of the engineer, whose transform then runs natively
// (native_context.cpp) as the rows are scored.
class ContextRows {
public:
    // S (rows x columns, float32) engineered natively: false, no error set,
    // when the monitor's engineer is not our own as built, is not fitted,
    // or S is not of its width (the engineer's own transform then runs and
    // raises what it raises).
    bool open_native(PyObject* self, PyObject* S);
    // The same for one row given as a float32 vector.
    bool open_native_row(PyObject* self, PyObject* s);
    // The engineer's output: false when it is not a float32 matrix.
    bool open_engineered(PyObject* S_eng);

    std::int64_t rows = 0, cols = 0;      // of the network's input
    kernels::View2D<float> x;             // S, or the engineered rows
    bool native = false;
    kernels::ContextScaling scaling;      // when native

private:
    bool open_scaling(PyObject* self, std::int64_t s_cols);
    Buffer rows_, means_, scales_;
};

// The whole score natively (native_network.cpp): false, with nothing
// written, when the monitor's network or state is not one it runs, or the
// inputs are not of the fitted widths (the caller then takes the library
// path, which also raises the errors). Z is z_rows x z_cols float32. With
// `one`, the single row's score goes there; otherwise `many` receives a
// new float64 array of them.
bool native_network_scores(PyObject* self, const ContextRows& x, const kernels::View2D<float>& z, std::int64_t z_rows,
                           std::int64_t z_cols, double* one, Ref* many);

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
