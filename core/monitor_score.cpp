// BlockwiseAssociationMonitor.score_batch and score: the library path,
// and the choice of the native paths (native_score.hpp) on the CPU.
#include "pairwatch.hpp"

#include "native_score.hpp"

#include <cmath>

namespace velmar::pairwatch {
namespace {

PathCounter g_network_native{"scores.native_network"};
PathCounter g_network_torch{"scores.torch_network"};
PathCounter g_native_pass{"score_batch.native"};
PathCounter g_library_pass{"score_batch.library"};
PathCounter g_own_one_row{"score.own_path"};
PathCounter g_overridden_one_row{"score.through_override"};
PathCounter g_means_direct{"means.direct_layers"};
PathCounter g_means_modules{"means.module_calls"};

// Readiness test shared by both scoring entries.
void require_ready(PyObject* self) {
    if (getattr(self, "_model").is_none() || !truthy(getattr(self, "z_means").get()) ||
        !truthy(getattr(self, "z_scales").get()) || getattr(self, "inv_cov").is_none())
        raise(PyExc_RuntimeError, "Detector not fit/loaded");
}

// A row whose residuals are not all finite, or whose score is NaN, scores
// +inf: no threshold flags NaN, and such a row is as far off as a row gets.
void unfinite_rows_are_infinite(PyObject* r, PyObject* scores) {
    PyObject* np = globals().np.get();
    Ref rows = call_method(call(getattr(np, "isfinite"), r), "all", integer(1));
    rows = Ref::steal(PyNumber_Invert(rows.get()));
    rows = Ref::steal(PyNumber_Or(rows.get(), call(getattr(np, "isnan"), scores).get()));
    if (truthy(call_method(rows, "any").get()) && PyObject_SetItem(scores, rows.get(), floating(HUGE_VAL).get()) < 0)
        throw PyError();
}

// Rows of S holding a NaN or an infinity score +inf whatever the engineer
// makes of them: a diverged step must be flagged.
void unfinite_context_is_infinite(PyObject* S, double* scores, std::int64_t n) {
    Buffer s;
    if (!s.open(S, "f", 2) || s.shape(0) != n) {
        if (s.open(S, "f", 1) && n == 1) {
            for (Py_ssize_t j = 0; j < s.shape(0); j++)
                if (!std::isfinite(s.data<float>()[j * s.stride(0)])) scores[0] = HUGE_VAL;
        }
        return;
    }
    const float* base = s.data<float>();
    for (std::int64_t i = 0; i < n; i++)
        for (Py_ssize_t j = 0; j < s.shape(1); j++)
            if (!std::isfinite(base[i * s.stride(0) + j * s.stride(1)])) {
                scores[i] = HUGE_VAL;
                break;
            }
}

// The library path: one forward pass for all rows, residuals moved to the
// CPU once per block, one einsum. On the CPU the residuals and the einsum
// become one native pass when the state allows it.
Ref score_with_torch(PyObject* self, PyObject* S_eng, PyObject* Z) {
    TorchOps& o = ops();
    NativeBatch native;
    const bool try_native = native.prepare(self, Z);
    Ref z_blocks;
    if (!try_native) z_blocks = normalize_blocks(self, Z);
    Ref device = getattr(self, "_torch_device");
    // from_numpy gives a CPU tensor already; there .to(device) would return it unchanged
    Ref x_tensor = call(o.from_numpy, S_eng);
    if (!try_native) x_tensor = call_method(x_tensor, "to", device);
    Ref mus = predicted_means(getattr(self, "_model").get(), x_tensor.get());
    if (try_native) {
        if (Ref scores = native.finish(mus.get())) {
            g_native_pass.hit();
            return scores;
        }
        z_blocks = normalize_blocks(self, Z);
    }
    g_library_pass.hit();
    std::vector<Ref> z_tensors = tensors_on(z_blocks.get(), device.get());
    Ref r = residual_matrix(z_tensors, mus.get());
    Ref scores = call_method(call(o.einsum, o.c_einsum_spec, r, getattr(self, "inv_cov"), r), "astype", o.float64);
    unfinite_rows_are_infinite(r.get(), scores.get());
    return scores;
}

// Rows of another kind (a monitor fitted on training rows given serving
// rows, say) would otherwise fail deep inside, or be scored on the wrong
// columns: name the argument and both widths.
void require_fitted_width(PyObject* self, PyObject* x, const char* fitted_attr, const char* arg, bool one_row) {
    Ref fitted = getattr(self, fitted_attr);
    if (fitted.is_none()) return;
    const long long width = dim_of(x, 1);
    const int same = PyObject_RichCompareBool(integer(width).get(), fitted.get(), Py_EQ);
    if (same < 0) throw PyError();
    if (!same)
        raisef(PyExc_ValueError, "%s has %lld %s%s, but the monitor was fitted with %s=%S", arg, width,
               one_row ? "value" : "column", width == 1 ? "" : "s", fitted_attr, fitted.get());
}

// The shape and width checks and the scoring itself, on converted inputs:
// the array of scores, or for one row the score as a float.
Ref score_converted(PyObject* self, PyObject* S, PyObject* Z, bool one_row) {
    // one S row must not be broadcast over many Z rows, nor the reverse
    if (ndim_of(Z) != 2) {
        Ref shape = getattr(Z, "shape");
        PyErr_Format(PyExc_ValueError, "Z must be a two-dimensional array (rows x columns), got shape %S", shape.get());
        throw PyError();
    }
    const bool s_rows = ndim_of(S) == 2;
    if (s_rows) require_equal_rows(S, Z);
    if (s_rows) require_fitted_width(self, S, "s_dim", one_row ? "s" : "S", one_row);
    require_fitted_width(self, Z, "z_dim", one_row ? "z" : "Z", one_row);
    // the engineer's transform natively when it is ours, else its own
    ContextRows x;
    Ref S_eng;
    if (!x.open_native(self, S)) {
        S_eng = call_method(getattr(self, "s_engineer"), "transform", S);
        if (!x.open_engineered(S_eng.get())) x.rows = -1;
    }
    Buffer zb;
    if (x.rows >= 0 && zb.open(Z, "f", 2)) {
        const kernels::View2D<float> z{zb.data<float>(), zb.stride(0), zb.stride(1)};
        if (one_row) {
            double score = 0.0;
            if (native_network_scores(self, x, z, zb.shape(0), zb.shape(1), &score, nullptr)) {
                g_network_native.hit();
                unfinite_context_is_infinite(S, &score, 1);
                return floating(score);
            }
        } else {
            Ref scores;
            if (native_network_scores(self, x, z, zb.shape(0), zb.shape(1), nullptr, &scores)) {
                g_network_native.hit();
                Buffer out;  // S engineered natively: the kernel has flagged its rows already
                if (!x.native && out.open(scores.get(), "d", 1, PyBUF_RECORDS) && out.stride(0) == 1)
                    unfinite_context_is_infinite(S, out.data<double>(), out.shape(0));
                return scores;
            }
        }
    }
    if (!S_eng) S_eng = call_method(getattr(self, "s_engineer"), "transform", S);
    g_network_torch.hit();
    Ref scores = score_with_torch(self, S_eng.get(), Z);
    Buffer out;
    if (out.open(scores.get(), "d", 1, PyBUF_RECORDS) && out.stride(0) == 1)
        unfinite_context_is_infinite(S, out.data<double>(), out.shape(0));
    if (!one_row) return scores;
    return Ref::steal(PyNumber_Float(Ref::steal(PySequence_GetItem(scores.get(), 0)).get()));
}

// score_batch and score take a batch and one row at the same positions.
enum ScoreArg { kScoreSelf, kScoreS, kScoreZ, kScoreArgCount };
constexpr ParamRow kScoreBatchParams[kScoreArgCount] = {
    {kScoreSelf, "self"}, {kScoreS, "S", "np.ndarray"}, {kScoreZ, "Z", "np.ndarray"}};
constexpr ParamRow kScoreParams[kScoreArgCount] = {
    {kScoreSelf, "self"}, {kScoreS, "s", "np.ndarray"}, {kScoreZ, "z", "np.ndarray"}};

// np.asarray(x, dtype=np.float32), and for a tensor of any real floating
// dtype (bfloat16 and float16, which NumPy does not know, or one on another
// device or tracking gradients) its values as float32 first.
Ref scoring_input(PyObject* x, const char* name) {
    TorchOps& o = ops();
    const int is_tensor = PyObject_IsInstance(x, o.tensor_cls.get());
    if (is_tensor < 0) throw PyError();
    if (is_tensor) {
        if (truthy(call_method(x, "is_complex").get())) {
            Ref dtype = getattr(x, "dtype");
            raisef(PyExc_TypeError, "%s is a complex tensor (%S): scores take real values", name, dtype.get());
        }
        if (truthy(call_method(x, "is_floating_point").get())) {
            Ref real = call_kw(getattr(call_method(x, "detach"), "to"), {},
                               {{"device", globals().cpu_device}, {"dtype", o.float32_dtype}});
            return as_float32(real.get());
        }
    }
    return as_float32(x);
}

Ref score_batch(PyObject* const* a, PyObject*) {
    PyObject* self = a[kScoreSelf];
    require_ready(self);
    Ref S = scoring_input(a[kScoreS], "S");
    Ref Z = scoring_input(a[kScoreZ], "Z");
    return score_converted(self, S.get(), Z.get(), false);
}

Ref one_row(PyObject* x, const char* name) {
    Ref reshaped = call_method(scoring_input(x, name), "reshape", integer(1), integer(-1));
    return reshaped;
}

bool fitted_width_is(PyObject* self, const char* fitted_attr, std::int64_t width) {
    Ref fitted = getattr(self, fitted_attr);
    if (!PyLong_CheckExact(fitted.get())) return false;
    int overflow = 0;
    return PyLong_AsLongLongAndOverflow(fitted.get(), &overflow) == width && overflow == 0;
}

// The common case of one row: two float32 vectors of the fitted widths,
// read where they lie, the engineer's transform and the network native.
// False, with nothing done, for anything else: the general path then
// converts, checks and raises as always.
bool score_row_directly(PyObject* self, PyObject* s, PyObject* z, double* score) {
    PyObject* ndarray = globals().ndarray_cls.get();
    if ((PyObject*)Py_TYPE(s) != ndarray || (PyObject*)Py_TYPE(z) != ndarray) return false;
    ContextRows x;
    Buffer zb;
    if (!zb.open(z, "f", 1) || !x.open_native_row(self, s)) return false;
    require_ready(self);  // float32 vectors convert without error: readiness is the first thing to fail
    if (!fitted_width_is(self, "s_dim", x.scaling.cols) || !fitted_width_is(self, "z_dim", zb.shape(0))) return false;
    const kernels::View2D<float> zv{zb.data<float>(), 0, zb.stride(0)};
    if (!native_network_scores(self, x, zv, 1, zb.shape(0), score, nullptr)) return false;
    g_network_native.hit();
    for (std::int64_t j = 0; j < x.scaling.cols; j++)
        if (!std::isfinite(x.x.at(0, j))) *score = HUGE_VAL;
    return true;
}

Ref score(PyObject* const* a, PyObject*) {
    PyObject* self = a[kScoreSelf];
    // score is score_batch on one row: honour an override of score_batch
    Ref& own = globals().own_score_batch;
    if (!own) own = getattr(globals().monitor_cls, "score_batch");
    Ref cls_fn = Ref::steal(PyObject_GetAttr((PyObject*)Py_TYPE(self), intern("score_batch")));
    if (cls_fn.get() == own.get()) {
        double direct = 0.0;
        if (score_row_directly(self, a[kScoreS], a[kScoreZ], &direct)) {
            g_own_one_row.hit();
            return floating(direct);
        }
    }
    Ref S = one_row(a[kScoreS], "s");
    Ref Z = one_row(a[kScoreZ], "z");
    if (cls_fn.get() != own.get()) {
        g_overridden_one_row.hit();
        Ref scores = call_method(self, "score_batch", S, Z);
        return Ref::steal(PyNumber_Float(Ref::steal(PySequence_GetItem(scores.get(), 0)).get()));
    }
    g_own_one_row.hit();
    require_ready(self);
    return score_converted(self, S.get(), Z.get(), true);
}

}  // namespace

std::vector<Ref> tensors_on(PyObject* arrays, PyObject* device) {
    TorchOps& o = ops();
    std::vector<Ref> out;
    Ref it = Ref::steal(PyObject_GetIter(arrays));
    while (Ref b = Ref::steal_or_null(PyIter_Next(it.get())))
        out.push_back(call_method(call(o.from_numpy, b), "to", device));
    if (PyErr_Occurred()) throw PyError();
    return out;
}

Ref predicted_means(PyObject* model, PyObject* x_tensor) {
    NoGrad no_grad;
    // Without hooks to observe them, the module calls add only dispatch: the
    // library's own layer functions give the same numbers directly.
    NetLayout net;
    if (read_layout(model, net) && !network_hooked(model, net)) {
        g_means_direct.hit();
        return means_direct(net, x_tensor);
    }
    g_means_modules.hit();
    Ref mus, log_vars;
    unpack_forward(call(model, x_tensor).get(), mus, log_vars);
    return mus;
}

Ref residual_matrix(const std::vector<Ref>& z_tensors, PyObject* mus) {
    Ref block_residuals = Ref::steal(PyList_New(0));
    {
        NoGrad no_grad;
        Ref mu_iter = Ref::steal(PyObject_GetIter(mus));
        for (const Ref& z : z_tensors) {
            Ref mu = Ref::steal_or_null(PyIter_Next(mu_iter.get()));
            if (!mu) break;
            Ref diff = Ref::steal(PyNumber_Subtract(z.get(), mu.get()));
            if (PyList_Append(block_residuals.get(), call_method(call_method(diff, "cpu"), "numpy").get()) < 0)
                throw PyError();
        }
        if (PyErr_Occurred()) throw PyError();
    }
    return call_kw(ops().concatenate, {block_residuals.get()}, {{"axis", integer(1)}});
}

FunctionSpec score_batch_spec() {
    return describe("score_batch", "BlockwiseAssociationMonitor.score_batch", params_of<kScoreBatchParams>(),
                    "np.ndarray", score_batch, kScoreBatchDoc);
}

FunctionSpec score_spec() {
    return describe("score", "BlockwiseAssociationMonitor.score", params_of<kScoreParams>(), "float", score, kScoreDoc);
}

}  // namespace velmar::pairwatch
