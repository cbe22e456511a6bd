// The torch formulas of the extractor's statistics, run where the kernels
// do not read the tensor in place (other devices, layouts, dtypes, tensor
// subclasses): every input gets the same numbers and errors as the kernels'.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "llm.hpp"

namespace velmar::llm {
namespace {

// The formulas' constants, the same as the kernels': inside the entropy's
// logarithm (so p = 0 adds 0, not NaN), and the magnitude below which an
// activation counts as zero.
constexpr double kLogEps = 1e-8;
constexpr double kNearZero = 1e-6;

// Logit rows per chunk of the torch form: bounds its temporaries to a few
// times 16 MB of float32 whatever the size of the logits.
constexpr std::int64_t kChunkElements = std::int64_t{1} << 22;

double as_double(const Ref& scalar) { return to_double(Ref::steal(PyNumber_Float(scalar.get())).get()); }

Ref std_pop(const Ref& t, PyObject* dim = nullptr) {
    Ref method = getattr(t, "std");
    if (dim) return call_kw(method, {}, {{"dim", dim}, {"unbiased", Py_False}});
    return call_kw(method, {}, {{"unbiased", Py_False}});
}

Ref l2_norm(const Ref& t, PyObject* dim = nullptr) {
    Ref method = getattr(t, "norm");
    Ref two = integer(2);
    if (dim) return call_kw(method, {}, {{"p", two}, {"dim", dim}});
    return call_kw(method, {}, {{"p", two}});
}

// Per-row entropy, top-2 margin and largest probability of float logits,
// by the torch formula.
struct RowValues {
    Ref entropy, margin, max_prob;
};

RowValues torch_row_values(const Ref& lf) {
    Ref minus_one = integer(-1);
    Ref probs = call_kw(globals().softmax, {lf.get()}, {{"dim", minus_one}});
    Ref vocab = Ref::steal(PySequence_GetItem(getattr(probs, "shape").get(), -1));
    Ref shifted = Ref::steal(PyNumber_Add(probs.get(), floating(kLogEps).get()));
    Ref logp = call(globals().log, shifted);
    Ref neg = Ref::steal(PyNumber_Negative(probs.get()));
    Ref terms = Ref::steal(PyNumber_Multiply(neg.get(), logp.get()));
    RowValues out;
    out.entropy = call_kw(getattr(terms, "sum"), {}, {{"dim", minus_one}});
    Ref two = integer(2);
    const int small = PyObject_RichCompareBool(vocab.get(), two.get(), Py_LT);
    if (small < 0) throw PyError();
    Ref k = small ? vocab : two;
    Ref top2 = getattr(call_kw(getattr(probs, "topk"), {k.get()}, {{"dim", minus_one}}), "values");
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref first = Ref::steal(PyObject_GetItem(top2.get(), make_tuple({all.get(), integer(0).get()}).get()));
    if (!small) {
        Ref second = Ref::steal(PyObject_GetItem(top2.get(), make_tuple({all.get(), integer(1).get()}).get()));
        out.margin = Ref::steal(PyNumber_Subtract(first.get(), second.get()));
    } else {
        out.margin = call(globals().zeros_like, first);
    }
    Ref max = call_kw(getattr(probs, "max"), {}, {{"dim", minus_one}});
    out.max_prob = getattr(max, "values");
    return out;
}

std::array<double, 5> reduce_rows(const RowValues& r) {
    return {as_double(call_method(r.entropy, "mean")), as_double(std_pop(r.entropy)),
            as_double(call_method(r.margin, "mean")), as_double(std_pop(r.margin)),
            as_double(call_method(r.max_prob, "mean"))};
}

Ref cat_list(const std::vector<Ref>& parts) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    for (std::size_t i = 0; i < parts.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref(parts[i]).release());
    return call(globals().cat, list);
}

}  // namespace

std::array<double, 5> torch_logit_stats(PyObject* logits) {
    Ref lf = call_method(logits, "detach");
    const long long ndim = to_longlong(getattr(lf, "ndim").get());
    Ref shape = getattr(lf, "shape");
    if (ndim == 3) {
        Ref vocab = Ref::steal(PySequence_GetItem(shape.get(), -1));
        lf = call_method(lf, "reshape", integer(-1), vocab);
        shape = getattr(lf, "shape");
    }
    std::int64_t rows = 0, vocab = 0;
    if (ndim == 2 || ndim == 3) {
        rows = to_longlong(Ref::steal(PySequence_GetItem(shape.get(), 0)).get());
        vocab = to_longlong(Ref::steal(PySequence_GetItem(shape.get(), 1)).get());
    }
    if (rows < 1 || vocab < 1) {
        // Shapes the formula rejects or reduces to NaN: run it as written,
        // so its own error or value comes out.
        return reduce_rows(torch_row_values(call_method(lf, "float")));
    }
    // Row by row the formula is independent, so chunks of rows give the
    // very same per-row values with bounded temporaries.
    const std::int64_t step = std::max<std::int64_t>(1, kChunkElements / vocab);
    std::vector<Ref> ent, margin, max_prob;
    for (std::int64_t start = 0; start < rows; start += step) {
        Ref lo = integer(start), hi = integer(std::min(rows, start + step));
        Ref slice = Ref::steal(PySlice_New(lo.get(), hi.get(), nullptr));
        Ref chunk = call_method(Ref::steal(PyObject_GetItem(lf.get(), slice.get())), "float");
        RowValues r = torch_row_values(chunk);
        ent.push_back(r.entropy);
        margin.push_back(r.margin);
        max_prob.push_back(r.max_prob);
    }
    if (ent.size() == 1) return reduce_rows({ent[0], margin[0], max_prob[0]});
    return reduce_rows({cat_list(ent), cat_list(margin), cat_list(max_prob)});
}

std::array<double, 5> torch_activation_stats(PyObject* h) {
    Ref first = Ref::steal(PySequence_GetItem(getattr(h, "shape").get(), 0));
    Ref hf = call_method(call_method(h, "reshape", first, integer(-1)), "float");
    Ref zero = integer(0), one = integer(1);
    Ref col_mean = call_kw(getattr(hf, "mean"), {}, {{"dim", zero}});
    Ref row_norms = l2_norm(hf, one.get());
    Ref small = Ref::steal(PyObject_RichCompare(call_method(hf, "abs").get(), floating(kNearZero).get(), Py_LT));
    return {as_double(l2_norm(col_mean)), as_double(l2_norm(std_pop(hf, zero.get()))),
            as_double(call_method(row_norms, "mean")), as_double(std_pop(row_norms)),
            as_double(call_method(call_method(small, "float"), "mean"))};
}

double torch_parameter_norm(PyObject* params) {
    const Py_ssize_t n = PyList_GET_SIZE(params);
    // The formula: one float32 vector of all the weights. reshape, not view:
    // a transposed weight is a valid parameter that no flat view can show.
    Ref flat_parts = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref p = call_method(PyList_GET_ITEM(params, i), "detach");
        Ref flat = call_method(call_method(p, "reshape", integer(-1)), "float");
        PyList_SET_ITEM(flat_parts.get(), i, flat.release());
    }
    return as_double(l2_norm(call(globals().cat, flat_parts)));
}

}  // namespace velmar::llm
