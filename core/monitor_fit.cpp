// BlockwiseAssociationMonitor.fit: block statistics, the training loop of
// the block predictor, the residual covariance and the threshold.
//
// The loop computes what module-by-module PyTorch code computes, operation
// for operation on every element (so a seeded CPU fit gives the same
// weights, tau and scores); what it drops is the interpreter between the
// operations: layers are called directly instead of through module
// dispatch, gradients are cleared and clipped with the library's own
// primitives, and AdamW's foreach update runs once over flat buffers
// (flat_adamw.hpp).
#include "pairwatch.hpp"

#include "flat_adamw.hpp"
#include "native_score.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

namespace velmar::pairwatch {
namespace {

PathCounter g_flat_adamw{"fit.flat_adamw"};
PathCounter g_torch_adamw{"fit.torch_adamw"};
PathCounter g_direct_layers{"fit.direct_layers"};
PathCounter g_module_calls{"fit.module_calls"};

// An attribute as a C integer (the interpreter's index conversion, as
// range() applies it); values beyond long long saturate.
long long index_attr(PyObject* self, const char* name) {
    Ref value = getattr(self, name);
    Ref index = Ref::steal(PyNumber_Index(value.get()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyError();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

Ref kw_call1(const Ref& fn, PyObject* arg, const char* kw, PyObject* value) {
    return call_kw(fn, {arg}, {{kw, value}});
}

Ref item_of(PyObject* seq, Py_ssize_t i) { return Ref::steal(PySequence_GetItem(seq, i)); }

// Python's sum() of the block sizes.
Ref sum_of(PyObject* sizes) {
    Ref total = ops().c_zero;
    Ref it = Ref::steal(PyObject_GetIter(sizes));
    while (Ref item = Ref::steal_or_null(PyIter_Next(it.get())))
        total = Ref::steal(PyNumber_Add(total.get(), item.get()));
    if (PyErr_Occurred()) throw PyError();
    return total;
}

void require_matrix(PyObject* array, const char* name) {
    if (ndim_of(array) == 2) return;
    Ref shape = getattr(array, "shape");
    PyErr_Format(PyExc_ValueError, "%s must be a two-dimensional array (rows x columns), got shape %S", name,
                 shape.get());
    throw PyError();
}

// Widths, block layout, row counts and batch size: everything that can be
// refused before any training work starts.
void check_layout(PyObject* self, PyObject* S, PyObject* Z) {
    Ref s_dim = integer(dim_of(S, 1));
    Ref z_dim = integer(dim_of(Z, 1));
    setattr(self, "s_dim", s_dim);
    setattr(self, "z_dim", z_dim);
    if (getattr(self, "block_sizes").is_none()) setattr(self, "block_sizes", default_block_sizes(z_dim.get()));
    Ref sizes = getattr(self, "block_sizes");
    Ref total = sum_of(sizes.get());
    int differs = PyObject_RichCompareBool(total.get(), z_dim.get(), Py_NE);
    if (differs < 0) throw PyError();
    if (differs) {
        PyErr_Format(PyExc_ValueError, "Block sizes %S do not sum to z_dim=%S", sizes.get(), z_dim.get());
        throw PyError();
    }
    require_equal_rows(S, Z);
    const long long rows = dim_of(S, 0);
    if (rows < kMinFitRows)
        raisef(PyExc_ValueError,
               "fit needs at least %lld rows of S and Z, got %lld: the covariance of the residuals of fewer rows "
               "is singular",
               kMinFitRows, rows);
    long long batch_size = index_attr(self, "batch_size");
    if (batch_size < 1) raisef(PyExc_ValueError, "batch_size must be at least 1, got %lld", batch_size);
}

// Index of the first element of a float32 array (1-D, or 2-D counted by
// column) that is not a finite number, or -1.
long long first_non_finite_column(PyObject* array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) throw PyError();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.itemsize != (Py_ssize_t)sizeof(float) || view.format == nullptr || std::strcmp(view.format, "f") != 0 ||
        view.ndim < 1 || view.ndim > 2)
        raise(PyExc_RuntimeError, "block statistics: expected a float32 array of one or two dimensions");
    const Py_ssize_t rows = view.ndim == 2 ? view.shape[0] : 1;
    const Py_ssize_t cols = view.shape[view.ndim - 1];
    const Py_ssize_t row_stride = view.ndim == 2 ? view.strides[0] : 0;
    const Py_ssize_t col_stride = view.strides[view.ndim - 1];
    const char* base = static_cast<const char*>(view.buf);
    for (Py_ssize_t j = 0; j < cols; j++)
        for (Py_ssize_t i = 0; i < rows; i++) {
            float v;
            std::memcpy(&v, base + i * row_stride + j * col_stride, sizeof v);
            if (!std::isfinite(v)) return (long long)j;
        }
    return -1;
}

// Per-block means and scales of Z, then the standardised blocks. The
// statistics are taken in double precision (a float32 sum or square
// overflows from about 1e19), then stored as float32 as the saved format
// has them; a column whose statistics or standardised values are not
// finite numbers is refused, by its index in Z.
Ref block_statistics(PyObject* self, PyObject* Z) {
    TorchOps& o = ops();
    Ref means = Ref::steal(PyList_New(0));
    Ref scales = Ref::steal(PyList_New(0));
    Ref axis0 = integer(0);
    Ref all_rows = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    std::vector<long long> starts;
    Ref slices = Ref::steal(PyObject_GetIter(call_method(self, "_iter_slices").get()));
    while (Ref pair = Ref::steal_or_null(PyIter_Next(slices.get()))) {
        Ref start = item_of(pair.get(), 0);
        starts.push_back(to_longlong(start.get()));
        Ref columns = Ref::steal(PySlice_New(start.get(), item_of(pair.get(), 1).get(), nullptr));
        Ref index = make_tuple({all_rows.get(), columns.get()});
        Ref block = Ref::steal(PyObject_GetItem(Z, index.get()));
        Ref mean = call_method(call_kw(getattr(block, "mean"), {}, {{"axis", axis0}, {"dtype", o.float64}}), "astype",
                               globals().float32);
        Ref std = call_kw(getattr(block, "std"), {}, {{"axis", axis0}, {"dtype", o.float64}});
        Ref scale = call_method(Ref::steal(PyNumber_Add(std.get(), o.c_std_eps.get())), "astype", globals().float32);
        for (PyObject* stat : {mean.get(), scale.get()}) {
            const long long j = first_non_finite_column(stat);
            if (j >= 0)
                raisef(PyExc_ValueError,
                       "Z column %lld holds a value that is not a finite number (NaN, an infinity, or beyond "
                       "float32's range before conversion): its mean and scale cannot be stored",
                       starts.back() + j);
        }
        if (PyList_Append(means.get(), mean.get()) < 0) throw PyError();
        if (PyList_Append(scales.get(), scale.get()) < 0) throw PyError();
    }
    if (PyErr_Occurred()) throw PyError();
    setattr(self, "z_means", means);
    setattr(self, "z_scales", scales);
    Ref blocks = normalize_blocks(self, Z);
    for (size_t k = 0; k < starts.size() && k < (size_t)PyList_GET_SIZE(blocks.get()); k++) {
        const long long j = first_non_finite_column(PyList_GET_ITEM(blocks.get(), (Py_ssize_t)k));
        if (j >= 0)
            raisef(PyExc_ValueError,
                   "Z column %lld spreads wider than float32 can hold: its values lie so far from their mean "
                   "that standardising them overflows",
                   starts[k] + j);
    }
    return blocks;
}

// One state_dict copy held on the CPU, independent of the live parameters.
Ref cpu_snapshot(PyObject* model) {
    Ref state = call_method(model, "state_dict");
    Ref out = Ref::steal(PyDict_New());
    Ref items = Ref::steal(PyObject_GetIter(call_method(state, "items").get()));
    while (Ref kv = Ref::steal_or_null(PyIter_Next(items.get()))) {
        Ref copy = call_method(call_method(call_method(item_of(kv.get(), 1), "detach"), "cpu"), "clone");
        if (PyDict_SetItem(out.get(), item_of(kv.get(), 0).get(), copy.get()) < 0) throw PyError();
    }
    if (PyErr_Occurred()) throw PyError();
    return out;
}

// Everything the epoch loop works on.
struct Training {
    PyObject* model;
    PyObject* optimizer;
    PyObject* device;
    PyObject* x_tensor;
    const std::vector<Ref>* z_tensors;
    std::vector<Ref> params;
    NetLayout layout;
    bool direct = false;  // the layout could be read: call the layers directly
    std::unique_ptr<FlatAdamW> flat;  // null: torch.optim.AdamW steps
    long long epochs, batch_size, patience;
};

// The mean over all elements of (target - mu)^2 * exp(-log_var) + log_var.
Ref block_loss(PyObject* target, PyObject* mu, PyObject* log_var) {
    TorchOps& o = ops();
    Ref diff = Ref::steal(PyNumber_Subtract(target, mu));
    Ref squared = call(o.pow, diff, o.c_two);
    Ref precision = call(o.exp, Ref::steal(PyNumber_Negative(log_var)));
    Ref weighted = Ref::steal(PyNumber_Multiply(squared.get(), precision.get()));
    Ref term = Ref::steal(PyNumber_Add(weighted.get(), log_var));
    return call_method(term, "mean");
}

// clip_grad_norm_(parameters, max_norm=kMaxGradNorm) as the library runs it on CPU
// tensors: foreach norms, the norm of their stack, and a scale of
// min(1, max_norm / (total + kClipEps)) returned as a 0-dim tensor (NULL when
// no parameter has a gradient).
Ref clip_scale(PyObject* grads) {
    TorchOps& o = ops();
    if (PyList_GET_SIZE(grads) == 0) return nullptr;
    Ref norms = call(o.foreach_norm, grads, o.c_two_f);
    Ref total = call(o.vector_norm, call(o.stack, norms), o.c_two_f);
    Ref shifted = Ref::steal(PyNumber_Add(total.get(), o.c_clip_eps.get()));
    Ref coef = Ref::steal(PyNumber_Multiply(call_method(shifted, "reciprocal").get(), o.c_max_norm.get()));
    return kw_call1(o.clamp, coef.get(), "max", o.c_one_f.get());
}

// Clipping and the optimiser step.
void update(Training& t) {
    Ref grads = Ref::steal(PyList_New(0));
    std::vector<Ref> all;
    for (const Ref& p : t.params) {
        Ref grad = getattr(p, "grad");
        if (grad.is_none()) continue;
        if (PyList_Append(grads.get(), grad.get()) < 0) throw PyError();
        all.push_back(grad);
    }
    Ref scale = clip_scale(grads.get());
    if (t.flat) {
        // every parameter takes part in the loss, so every one has a gradient
        if (all.size() != t.params.size()) raise(PyExc_RuntimeError, "a network parameter received no gradient");
        t.flat->step(all, scale.get());
        return;
    }
    if (scale) call(ops().foreach_mul_, grads, scale);
    call_method(t.optimizer, "step");
}

// One optimisation step on the rows `idx`; returns the batch loss.
double train_step(Training& t, PyObject* idx) {
    TorchOps& o = ops();
    Ref xb = Ref::steal(PyObject_GetItem(t.x_tensor, idx));
    std::vector<Ref> zb;
    zb.reserve(t.z_tensors->size());
    for (const Ref& z : *t.z_tensors) zb.push_back(Ref::steal(PyObject_GetItem(z.get(), idx)));

    // optimizer.zero_grad(set_to_none=True)
    for (const Ref& p : t.params)
        if (PyObject_SetAttr(p.get(), intern("grad"), Py_None) < 0) throw PyError();

    Ref mus, log_vars;
    if (t.direct)
        forward_direct(t.layout, xb.get(), mus, log_vars);
    else
        unpack_forward(call(t.model, xb).get(), mus, log_vars);
    Ref mu_seq = Ref::steal(PySequence_Fast(mus.get(), "network means must be a sequence"));
    Ref lv_seq = Ref::steal(PySequence_Fast(log_vars.get(), "network log-variances must be a sequence"));
    size_t blocks = std::min({zb.size(), (size_t)PySequence_Fast_GET_SIZE(mu_seq.get()),
                              (size_t)PySequence_Fast_GET_SIZE(lv_seq.get())});
    Ref losses = Ref::steal(PyList_New(0));
    for (size_t k = 0; k < blocks; k++) {
        Ref term = block_loss(zb[k].get(), PySequence_Fast_GET_ITEM(mu_seq.get(), k),
                              PySequence_Fast_GET_ITEM(lv_seq.get(), k));
        if (PyList_Append(losses.get(), term.get()) < 0) throw PyError();
    }
    Ref loss = call_method(call(o.stack, losses), "mean");
    call_method(loss, "backward");
    update(t);
    return to_double(call_method(loss, "item").get());
}

// The epochs with early stopping; returns the best state or None.
Ref run_epochs(Training& t) {
    TorchOps& o = ops();
    long long n = dim_of(t.x_tensor, 0);
    Ref n_obj = integer(n);
    Ref best_state = none();
    double best_loss = Py_HUGE_VAL;
    long long stagnant = 0;
    for (long long epoch = 0; epoch < t.epochs; epoch++) {
        Ref permutation = kw_call1(o.randperm, n_obj.get(), "device", t.device);
        double epoch_loss = 0.0;
        long long batches = 0;
        for (long long start = 0; start < n;) {
            long long end = t.batch_size >= n - start ? n : start + t.batch_size;
            Ref rows = Ref::steal(PySlice_New(integer(start).get(), integer(end).get(), nullptr));
            Ref idx = Ref::steal(PyObject_GetItem(permutation.get(), rows.get()));
            epoch_loss += train_step(t, idx.get());
            batches += 1;
            start = end;
            if (PyErr_CheckSignals() < 0) throw PyError();
        }
        double mean_loss = epoch_loss / (double)std::max(1LL, batches);
        if (mean_loss + kEarlyStopTolerance < best_loss) {
            best_loss = mean_loss;
            stagnant = 0;
            best_state = cpu_snapshot(t.model);
        } else {
            stagnant += 1;
            if (stagnant >= t.patience) break;
        }
    }
    return best_state;
}

// The epochs on one intra-op thread when training on the
// CPU, with the previous count restored however the loop ends.
Ref train_with_thread_limit(Training& t, bool limit_threads) {
    TorchOps& o = ops();
    Ref previous;
    if (limit_threads) {
        previous = call(o.get_num_threads);
        call(o.set_num_threads, integer(1));
    }
    Ref best_state;
    try {
        best_state = run_epochs(t);
    } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being ended at interpreter exit: no Python on the way
    } catch (...) {
        if (previous) {
            SavedError keep;
            PyObject* r = PyObject_CallOneArg(o.set_num_threads.get(), previous.get());
            if (r == nullptr)
                PyErr_Clear();
            else
                Py_DECREF(r);
        }
        throw;
    }
    if (previous) call(o.set_num_threads, previous);
    return best_state;
}

// (A + A^T) / 2
Ref half_sum_with_transpose(PyObject* a) {
    Ref sum = Ref::steal(PyNumber_Add(a, getattr(a, "T").get()));
    return Ref::steal(PyNumber_TrueDivide(sum.get(), ops().c_two_f.get()));
}

// The Ledoit-Wolf covariance of the training residuals and its inverse,
// kept in 64 bits and positive semi-definite. A covariance whose smallest
// eigenvalue is a fair share of its largest is inverted plainly; one that
// is singular or nearly so (rows that leave a direction without spread,
// where the shrinkage can be zero) is inverted through its eigenvalues,
// each raised to that share first, since a plain inverse of it can come out
// indefinite and score rows below zero.
Ref inverse_residual_covariance(PyObject* model, PyObject* x_tensor, const std::vector<Ref>& z_tensors) {
    TorchOps& o = ops();
    PyObject* np = globals().np.get();
    Ref residuals_full = residual_matrix(z_tensors, predicted_means(model, x_tensor).get());
    Ref covariance_mod = import("sklearn.covariance");
    Ref estimator = call(getattr(covariance_mod, "LedoitWolf"));
    Ref cov = getattr(call_method(estimator, "fit", residuals_full), "covariance_");
    Ref matrix = call_kw(o.asarray, {cov.get()}, {{"dtype", o.float64}});
    Ref symmetric = half_sum_with_transpose(matrix.get());  // exact for the symmetric matrix the estimator returns
    Ref linalg = getattr(np, "linalg");
    Ref decomposition = call(getattr(linalg, "eigh"), symmetric);
    Ref eigenvalues = item_of(decomposition.get(), 0);
    Ref eigenvectors = item_of(decomposition.get(), 1);
    const Py_ssize_t p = PyObject_Length(eigenvalues.get());
    if (p < 0) throw PyError();
    if (p == 0) return call(o.inv, symmetric);  // numpy's own answer for an empty matrix
    const double smallest = to_double(Ref::steal(PySequence_GetItem(eigenvalues.get(), 0)).get());
    const double largest = to_double(Ref::steal(PySequence_GetItem(eigenvalues.get(), p - 1)).get());
    if (!std::isfinite(smallest) || !std::isfinite(largest))
        raise(PyExc_ValueError, "the covariance of the training residuals is not finite");
    const double floor = std::max(largest * kMinEigenShare, kMinEigenvalue);
    Ref inverse;
    if (smallest >= floor) {
        inverse = call(o.inv, symmetric);
    } else {
        Ref raised = call(getattr(np, "maximum"), eigenvalues, floating(floor));
        Ref scaled = Ref::steal(PyNumber_TrueDivide(eigenvectors.get(), raised.get()));
        inverse = Ref::steal(PyNumber_MatrixMultiply(scaled.get(), getattr(eigenvectors, "T").get()));
    }
    // symmetric to the last bit, as the quadratic form assumes
    return half_sum_with_transpose(inverse.get());
}

enum FitArg { kFitSelf, kFitS, kFitZ, kFitArgCount };
constexpr ParamRow kFitParams[kFitArgCount] = {
    {kFitSelf, "self"}, {kFitS, "S", "np.ndarray"}, {kFitZ, "Z", "np.ndarray"}};

// Training rows whose S holds a NaN or an infinity (the feature engineer
// trains around them) score +inf like any such row. The threshold is a
// quantile of the other rows' scores: a few such rows must not lift it to
// inf (or NaN, which the quantile makes of inf - inf) and blind the monitor.
Ref finite_scores(PyObject* scores) {
    Buffer view;
    if (!view.open(scores, "d", 1)) return Ref::borrow(scores);
    const double* data = view.data<double>();
    const std::int64_t stride = view.stride(0);
    const Py_ssize_t n = view.shape(0);
    Py_ssize_t finite = 0;
    for (Py_ssize_t i = 0; i < n; i++) finite += std::isfinite(data[i * stride]) ? 1 : 0;
    if (finite == n) return Ref::borrow(scores);
    if (finite == 0)
        raise(PyExc_ValueError,
              "every training row holds a value that is not a finite number: no threshold can be set");
    Ref kept = Ref::steal(PyList_New(finite));
    for (Py_ssize_t i = 0, k = 0; i < n; i++)
        if (std::isfinite(data[i * stride])) PyList_SET_ITEM(kept.get(), k++, floating(data[i * stride]).release());
    return kept;
}

Ref fit(PyObject* const* a, PyObject*) {
    PyObject* self = a[kFitSelf];
    TorchOps& o = ops();

    // seeds
    Ref random_state = getattr(self, "random_state");
    call(o.manual_seed, random_state);
    call(o.random_seed, random_state);
    // inputs
    Ref S = as_float32(a[kFitS]);
    Ref Z = as_float32(a[kFitZ]);
    require_matrix(S.get(), "S");
    require_matrix(Z.get(), "Z");
    // dimensions, layout, row counts, batch size
    check_layout(self, S.get(), Z.get());
    // context features
    Ref engineer = getattr(self, "s_engineer");
    Ref S_eng = call_method(engineer, "fit_transform", S);
    setattr(self, "input_dim", integer(dim_of(S_eng.get(), 1)));
    // block statistics
    Ref Z_blocks = block_statistics(self, Z.get());
    // network and optimiser
    Ref device = getattr(self, "_torch_device");
    Ref built = call_kw(globals().block_predictor_cls, {},
                        {{"input_dim", getattr(self, "input_dim")},
                         {"hidden", getattr(self, "hidden")},
                         {"block_sizes", getattr(self, "block_sizes")},
                         {"context_dim", getattr(self, "context_dim")},
                         {"dropout", getattr(self, "dropout")}});
    Ref model = call_method(built, "to", device);
    Ref optimizer = call_kw(
            o.adamw, {call_method(model, "parameters").get()},
            {{"lr", getattr(self, "lr")}, {"weight_decay", getattr(self, "weight_decay")}, {"foreach", Py_True}});
    // tensors on the device
    Ref x_tensor = call_method(call(o.from_numpy, S_eng), "to", device);
    std::vector<Ref> z_tensors = tensors_on(Z_blocks.get(), device.get());

    // the epochs
    Training t;
    t.model = model.get();
    t.optimizer = optimizer.get();
    t.device = device.get();
    t.x_tensor = x_tensor.get();
    t.z_tensors = &z_tensors;
    Ref params = Ref::steal(PySequence_List(call_method(model, "parameters").get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.get()); i++)
        t.params.push_back(Ref::borrow(PyList_GET_ITEM(params.get(), i)));
    // hooks only run through module dispatch: with any, the layers are called as modules
    t.direct = read_layout(model.get(), t.layout) && !global_hooks_present(true);
    t.epochs = index_attr(self, "epochs");
    t.batch_size = index_attr(self, "batch_size");
    t.patience = index_attr(self, "patience");
    Ref device_type = getattr(device, "type");
    bool on_cpu = PyUnicode_Check(device_type.get()) && PyUnicode_CompareWithASCIIString(device_type.get(), "cpu") == 0;
    if (on_cpu) {
        AdamWSettings settings = adamw_settings(optimizer.get());
        if (flat_update_matches(settings)) t.flat = std::make_unique<FlatAdamW>(t.params, settings);
    }
    (t.flat ? g_flat_adamw : g_torch_adamw).hit();
    (t.direct ? g_direct_layers : g_module_calls).hit();
    Ref best_state = train_with_thread_limit(t, on_cpu);
    if (t.flat) t.flat->release();

    // the best epoch's weights
    if (best_state.is_none()) raise(PyExc_RuntimeError, "Association monitor failed to train");
    call_method(model, "load_state_dict", best_state);
    call_method(model, "eval");
    setattr(self, "_model", model);
    // residual covariance
    setattr(self, "inv_cov", inverse_residual_covariance(model.get(), x_tensor.get(), z_tensors));
    // threshold
    Ref scores = call_method(self, "score_batch", S, Z);
    Ref finite = finite_scores(scores.get());
    Ref tau = Ref::steal(PyNumber_Float(call(o.quantile, finite, getattr(self, "tau_quantile")).get()));
    setattr(self, "tau", tau);
    return scores;
}

}  // namespace

FunctionSpec fit_spec() {
    return describe("fit", "BlockwiseAssociationMonitor.fit", params_of<kFitParams>(), nullptr, fit, kFitDoc);
}

}  // namespace velmar::pairwatch
