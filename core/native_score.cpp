/*
 * Scores a batch in two steps placed around a forward pass that runs elsewhere. The first step
 * checks the monitor's statistics and Z and keeps open views of them; the second takes the
 * network's means, gathers raw pointers and strides into one problem description and runs the
 * kernel over the rows. The second step dereferences what the first one stored, so it may run only
 * after the first has returned true. The device check and the statistics loader are also used by
 * the path that runs the network natively.
 */
#include "native_score.hpp"

#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace velmar::pairwatch {

// Below this many rows a second thread costs more to start than it saves.
constexpr std::int64_t kSplitRows = 8192;

bool on_cpu(PyObject* self) {
    Ref device_type = getattr(getattr(self, "_torch_device"), "type");
    return PyUnicode_Check(device_type.get()) && PyUnicode_CompareWithASCIIString(device_type.get(), "cpu") == 0;
}

namespace {

// ---- the statistics both paths read ----

bool block_vectors(PyObject* list, const std::vector<std::int64_t>& sizes, std::vector<Buffer>& buffers) {
    // A longer list is accepted and its surplus entries are never looked at; a shorter one is
    // refused.
    if (!PyList_CheckExact(list) || (size_t)PyList_GET_SIZE(list) < sizes.size()) return false;
    // Buffer can be neither copied nor moved, so the vector is built at its final length instead
    // of growing. Each opened view holds its own reference to its array, which lets the caller
    // drop the list afterwards.
    buffers = std::vector<Buffer>(sizes.size());
    for (size_t k = 0; k < sizes.size(); k++)
        if (!buffers[k].open(PyList_GET_ITEM(list, (Py_ssize_t)k), "f", 1) || buffers[k].shape(0) != sizes[k])
            return false;
    return true;
}

}  // namespace

// Expects a fresh Stats: offsets and sizes are appended and dim is added to, with no reset. Sizes
// (3, 2, 4) give start 0, 3, 5 and dim 9. After a false return st may be partly filled and must
// not be used.
bool load_stats(PyObject* self, Stats& st) {
    Ref sizes = getattr(self, "block_sizes");
    if (!PyTuple_CheckExact(sizes.get()) || PyTuple_GET_SIZE(sizes.get()) == 0) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(sizes.get()); k++) {
        PyObject* item = PyTuple_GET_ITEM(sizes.get(), k);
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        long long b = PyLong_AsLongLongAndOverflow(item, &overflow);
        // An oversized int is reported through the flag, without a Python exception. The cap per
        // block also keeps the running sum in dim far from 64-bit overflow. A size of 0 passes,
        // and the next block then shares its start.
        if (overflow != 0 || b < 0 || b > (1LL << 30)) return false;
        st.start.push_back(st.dim);
        st.size.push_back(b);
        st.dim += b;
    }
    if (!block_vectors(getattr(self, "z_means").get(), st.size, st.means) ||
        !block_vectors(getattr(self, "z_scales").get(), st.size, st.scales))
        return false;
    Ref inv_cov = getattr(self, "inv_cov");
    return st.cov.open(inv_cov.get(), "d", 2) && st.cov.shape(0) == st.dim && st.cov.shape(1) == st.dim;
}

namespace {

// ---- the order of einsum's sums ----

// True when the native pass sums like np.einsum("ni,ij,nj->n") for this
// width: both run on random residuals (with zero means, unit scales and
// zero predictions the residuals are the Z values themselves).
PathCounter g_einsum_matches{"einsum_order.matches"};
PathCounter g_einsum_differs{"einsum_order.differs"};

bool einsum_order_check(std::int64_t dim);

// Counts every request, including those answered from the remembered result.
bool einsum_order_matches(std::int64_t dim) {
    const bool ok = einsum_order_check(dim);
    (ok ? g_einsum_matches : g_einsum_differs).hit();
    return ok;
}

// Runs np.einsum and the kernel on the same random matrices and remembers the verdict per width,
// so the cost falls on the first batch of each width.
bool einsum_order_check(std::int64_t dim) {
    auto& known = globals().einsum_order_known;
    auto it = known.find(dim);
    if (it != known.end()) return it->second;
    TorchOps& o = ops();
    Ref np = globals().np;
    const std::int64_t rows = 67;  // groups of four rows and a remainder
    // The fixed seed gives a width the same trial data each time.
    Ref rng = call(getattr(getattr(np, "random"), "default_rng"), integer(7321));
    Ref r = call_kw(getattr(rng, "standard_normal"), {make_tuple({integer(rows).get(), integer(dim).get()}).get()},
                    {{"dtype", globals().float32}});
    Ref c = call(getattr(rng, "standard_normal"), make_tuple({integer(dim).get(), integer(dim).get()}));
    Ref expected = call(o.einsum, o.c_einsum_spec, r, c, r);
    Buffer rb, cb, eb;
    bool ok = rb.open(r.get(), "f", 2) && cb.open(c.get(), "d", 2) && eb.open(expected.get(), "d", 1) &&
            rb.shape(0) == rows && rb.shape(1) == dim && cb.shape(0) == dim && cb.shape(1) == dim &&
            eb.shape(0) == rows;
    if (ok) {
        std::vector<float> zeros((size_t)dim, 0.0f), ones((size_t)dim, 1.0f), mu((size_t)(rows * dim), 0.0f);
        kernels::BatchProblem p;
        p.rows = rows;
        kernels::BlockRows block;
        block.size = dim;
        block.z = {rb.data<float>(), rb.stride(0), rb.stride(1)};
        block.mean = zeros.data();
        block.scale = ones.data();
        block.mu = {mu.data(), dim, 1};
        p.blocks.push_back(block);
        p.inv_cov = cb.data<double>();
        p.cov_row_stride = cb.stride(0);
        p.cov_col_stride = cb.stride(1);
        std::vector<double> got((size_t)rows), workspace(kernels::workspace_size(p));
        kernels::score_rows(p, got.data(), 0, rows, workspace.data());
        // Compares bit patterns, not closeness: a different order of additions may show up only in
        // the last bits, which a tolerance would hide.
        for (std::int64_t i = 0; ok && i < rows; i++)
            ok = std::memcmp(&got[i], eb.data<double>() + i * eb.stride(0), sizeof(double)) == 0;
    }
    // A failure is remembered too, including one where a view could not be opened, so that width
    // stays on the library path while the entry lasts.
    known[dim] = ok;
    return ok;
}

bool attr_is(PyObject* obj, const char* name, PyObject* expected) { return getattr(obj, name).get() == expected; }

// A CPU float32 tensor that NumPy can view without copying.
bool plain_cpu_float(PyObject* t) {
    TorchOps& o = ops();
    // The type must match exactly, so subclasses, nn.Parameter among them, are refused.
    // Tensor.numpy() raises for a tensor that requires grad or has its negative bit set, hence
    // those two tests.
    return (PyObject*)Py_TYPE(t) == o.tensor_cls.get() && attr_is(t, "dtype", o.float32_dtype.get()) &&
            attr_is(t, "is_cpu", Py_True) && attr_is(t, "requires_grad", Py_False) &&
            !truthy(call_method(t, "is_neg").get());
}

}  // namespace

// ---- batches ----

struct NativeBatch::State {
    // These are views, not copies: values changed in place between prepare and finish are the ones
    // scored.
    Stats st;
    Buffer z;
    std::int64_t rows = 0;
};

NativeBatch::NativeBatch() = default;
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
NativeBatch::~NativeBatch() = default;

// Works on a local State and stores it only once every check has passed, so a refused call leaves
// the earlier one in place. Z may have more columns than dim; the extra ones are ignored. The
// einsum trial comes last because it is the costly check.
bool NativeBatch::prepare(PyObject* self, PyObject* Z) {
    if (!on_cpu(self)) return false;
    auto s = std::make_unique<State>();
    if (!load_stats(self, s->st)) return false;
    if (!s->z.open(Z, "f", 2) || s->z.shape(1) < s->st.dim) return false;
    s->rows = s->z.shape(0);
    if (!einsum_order_matches(s->st.dim)) return false;
    s_ = std::move(s);
    return true;
}

Ref NativeBatch::finish(PyObject* mus) {
    State& s = *s_;
    const size_t blocks = s.st.size.size();
    Ref seq = Ref::steal(PySequence_Fast(mus, "network means must be a sequence"));
    if ((size_t)PySequence_Fast_GET_SIZE(seq.get()) < blocks) return nullptr;
    // The problem description holds bare pointers, so these views must stay alive until the kernel
    // has finished.
    std::vector<Buffer> mu_bufs(blocks);
    std::vector<Ref> mu_arrays;
    kernels::BatchProblem p;
    p.rows = s.rows;
    for (size_t k = 0; k < blocks; k++) {
        PyObject* mu = PySequence_Fast_GET_ITEM(seq.get(), (Py_ssize_t)k);
        if (!plain_cpu_float(mu)) return nullptr;
        mu_arrays.push_back(call_method(mu, "numpy"));
        Buffer& mb = mu_bufs[k];
        if (!mb.open(mu_arrays.back().get(), "f", 2) || mb.shape(0) != s.rows || mb.shape(1) != s.st.size[k])
            return nullptr;
        kernels::BlockRows b;
        b.size = s.st.size[k];
        // Strides count elements, not bytes. For a block starting at column 3, a row-major Z with
        // column stride 1 gives an offset of 3; a column-major Z of 100 rows has column stride 100
        // and gives 300.
        b.z = {s.z.data<float>() + s.st.start[k] * s.z.stride(1), s.z.stride(0), s.z.stride(1)};
        b.mean = s.st.means[k].data<float>();
        b.mean_stride = s.st.means[k].stride(0);
        b.scale = s.st.scales[k].data<float>();
        b.scale_stride = s.st.scales[k].stride(0);
        b.mu = {mb.data<float>(), mb.stride(0), mb.stride(1)};
        p.blocks.push_back(b);
    }
    p.inv_cov = s.st.cov.data<double>();
    p.cov_row_stride = s.st.cov.stride(0);
    p.cov_col_stride = s.st.cov.stride(1);

    Ref out = call(getattr(globals().np, "empty"), integer(s.rows), ops().float64);
    // whatever numpy.empty stands for now, write only into what it handed back as asked
    Buffer ob;
    if (!ob.open(out.get(), "d", 1, PyBUF_RECORDS) || ob.shape(0) != s.rows || ob.stride(0) != 1)
        raise(PyExc_RuntimeError,
              "numpy.empty did not return a writable contiguous float64 array of the requested length");
    double* scores = ob.data<double>();
    const size_t scratch = kernels::workspace_size(p);
    // One scratch area per thread, so the two never write to the same workspace. It is allocated
    // even when a single thread does all the work.
    std::vector<double> workspace(2 * scratch);
    {
        // From here to the end of the scope only raw memory is used; no Python object may be
        // touched without the GIL.
        NoGil released;
        // With 8193 rows, half is 4096: this thread scores rows 0 to 4095 and the second 4096 to
        // 8192. The ranges do not overlap, so the score array needs no lock.
        const std::int64_t half = s.rows / 2;
        std::thread second;
        if (s.rows >= kSplitRows && std::thread::hardware_concurrency() > 1) {
            try {
                second = std::thread([&] { kernels::score_rows(p, scores, half, s.rows, workspace.data() + scratch); });
            } catch (const std::system_error&) {
                // no second thread to be had: this one does all rows
            }
        }
        // If no second thread was started, joinable() is false and this call covers the whole
        // range.
        kernels::score_rows(p, scores, 0, second.joinable() ? half : s.rows, workspace.data());
        // The join must come before the scope ends: the thread uses locals by reference, and
        // destroying a joinable std::thread terminates the process.
        if (second.joinable()) second.join();
    }
    return out;
}

}  // namespace velmar::pairwatch
