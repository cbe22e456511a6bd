/*
 * Applies AdamW with a handful of tensor operations on one buffer and decides whether that gives
 * the numbers of the real optimizer. Settings are read from an optimizer's first group, and
 * flat_update_matches tries them on random tensors and remembers the answer. Construction moves
 * the parameters into the buffer, step then updates them through it, and release separates them
 * again. Gradients must come in the order of the parameters, since only position in the buffer
 * links the two.
 */
#include "flat_adamw.hpp"

#include <cmath>
#include <map>
#include <utility>

namespace velmar::pairwatch {
namespace {

double group_float(PyObject* group, const char* key) {
    return to_double(Ref::steal(PyObject_GetItem(group, str(key).get())).get());
}

Ref flatten(PyObject* tensors) {
    // Bound by reference, so the assignment below fills the global slot and later calls skip the
    // attribute lookups.
    Ref& fn = globals().flatten_dense_tensors;
    if (!fn) fn = getattr(getattr(getattr(globals().torch, "_C"), "_nn"), "flatten_dense_tensors");
    return call(fn, tensors);
}

Ref list_of(const std::vector<Ref>& items) {
    Ref list = Ref::steal(PyList_New((Py_ssize_t)items.size()));
    // PyList_SET_ITEM takes over a reference, so a copy is released into the list and the vector
    // keeps its own.
    for (size_t i = 0; i < items.size(); i++) PyList_SET_ITEM(list.get(), (Py_ssize_t)i, Ref(items[i]).release());
    return list;
}

// The check: a few AdamW steps on odd-sized tensors (vectorised bodies and
// scalar tails), with the gradients scaled first as clipping does, by the
// real optimizer and by the flat update.
bool run_check(const AdamWSettings& s) {
    TorchOps& o = ops();
    Ref torch = globals().torch;
    Ref gen = call(getattr(torch, "Generator"));
    call_method(gen, "manual_seed", integer(20240611));
    Ref randn = getattr(torch, "randn");
    // The sizes are 37, 65, 3, 130 and 66, so the tensors start at 0, 37, 102, 105 and 235 in the
    // flat buffer: an element may fall in a vector body there and in a scalar tail in its own
    // tensor.
    const std::vector<std::vector<long long>> shapes = {{37}, {5, 13}, {3}, {130}, {2, 33}};
    auto random_tensors = [&]() {
        std::vector<Ref> out;
        for (const auto& shape : shapes) {
            Ref size = Ref::steal(PyTuple_New((Py_ssize_t)shape.size()));
            for (size_t i = 0; i < shape.size(); i++)
                PyTuple_SET_ITEM(size.get(), (Py_ssize_t)i, integer(shape[i]).release());
            out.push_back(call_kw(randn, {size.get()}, {{"generator", gen}}));
        }
        return out;
    };
    std::vector<Ref> reference = random_tensors();
    std::vector<Ref> flat_params;
    // Both sides start from equal values but need separate storage, as each updates its parameters
    // in place.
    for (const Ref& p : reference) flat_params.push_back(call_method(p, "clone"));
    Ref optimizer = call_kw(o.adamw, {list_of(reference).get()},
                            {{"lr", floating(s.lr)}, {"weight_decay", floating(s.weight_decay)}, {"foreach", Py_True}});
    FlatAdamW flat(flat_params, s);
    for (double factor : {1.0, 0.37, 1.0}) {
        std::vector<Ref> grads = random_tensors();
        Ref scale = call(o.tensor, floating(factor));
        std::vector<Ref> copies;
        // foreach_mul_ scales in place, while flat.step must receive the unscaled gradients and
        // apply the scale itself.
        for (const Ref& g : grads) copies.push_back(call_method(g, "clone"));
        call(o.foreach_mul_, list_of(copies), scale);
        for (size_t i = 0; i < reference.size(); i++) setattr(reference[i].get(), "grad", copies[i]);
        call_method(optimizer, "step");
        flat.step(grads, scale.get());
    }
    Ref equal = getattr(torch, "equal");
    for (size_t i = 0; i < reference.size(); i++)
        if (!truthy(call(equal, reference[i], flat_params[i]).get())) return false;
    return true;
}

}  // namespace

AdamWSettings adamw_settings(PyObject* optimizer) {
    Ref groups = getattr(optimizer, "param_groups");
    Ref group = Ref::steal(PySequence_GetItem(groups.get(), 0));
    Ref betas = Ref::steal(PyObject_GetItem(group.get(), str("betas").get()));
    AdamWSettings s;
    s.lr = group_float(group.get(), "lr");
    s.beta1 = to_double(Ref::steal(PySequence_GetItem(betas.get(), 0)).get());
    s.beta2 = to_double(Ref::steal(PySequence_GetItem(betas.get(), 1)).get());
    s.eps = group_float(group.get(), "eps");
    s.weight_decay = group_float(group.get(), "weight_decay");
    return s;
}

bool flat_update_matches(const AdamWSettings& s) {
    auto key = std::make_pair(s.lr, s.weight_decay);
    auto& known = globals().flat_update_known;
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    bool ok = run_check(s);
    // A failed check is stored too, so it is not repeated for the same pair.
    known[key] = ok;
    return ok;
}

FlatAdamW::FlatAdamW(const std::vector<Ref>& params, const AdamWSettings& s) : params_(params), s_(s) {
    std::vector<Ref> detached;
    for (const Ref& p : params_) detached.push_back(call_method(p, "detach"));
    flat_ = flatten(list_of(detached).get());
    long long offset = 0;
    for (const Ref& p : params_) {
        long long n = to_longlong(call_method(p, "numel").get());
        // With sizes 37 and 65 the pieces start at 0 and 37. Each is a view, and assigning it to
        // data keeps the parameter object itself, so in-place changes to flat_ show in the
        // parameters. Replacing flat_ by a new tensor would cut that link.
        Ref piece = call_method(flat_, "narrow", integer(0), integer(offset), integer(n));
        setattr(p.get(), "data", call_method(piece, "view_as", p));
        offset += n;
    }
    Ref zeros_like = getattr(globals().torch, "zeros_like");
    exp_avg_ = call(zeros_like, flat_);
    exp_avg_sq_ = call(zeros_like, flat_);
}

void FlatAdamW::step(const std::vector<Ref>& grads, PyObject* scale) {
    Ref g = flatten(list_of(grads).get());
    call_method(g, "mul_", scale);

    // the optimizer's own arithmetic, in its own order
    step_ = step_ + 1.0f;
    const double step = (double)step_;
    if (s_.weight_decay != 0) {
        volatile double decay = s_.lr * s_.weight_decay;  // rounded on its own, never fused into the subtraction
        call_method(flat_, "mul_", floating(1 - decay));
    }
    // Moves the average towards g by 1 - beta1: with beta1 = 0.9, an average of 0 and g = 2 it
    // becomes 0.2.
    call_method(exp_avg_, "lerp_", g, floating(1 - s_.beta1));
    call_method(exp_avg_sq_, "mul_", floating(s_.beta2));
    call_kw(getattr(exp_avg_sq_, "addcmul_"), {g.get(), g.get()}, {{"value", floating(1 - s_.beta2)}});
    const double bias_correction1 = 1 - std::pow(s_.beta1, step);
    const double bias_correction2 = 1 - std::pow(s_.beta2, step);
    // Negative because addcdiv_ adds. On the first step with beta1 = 0.9 the correction is 0.1, so
    // the size is -10 lr; the average is 0.1 g, and the product is -lr g.
    const double step_size = (s_.lr / bias_correction1) * -1;
    const double bias_correction2_sqrt = std::pow(bias_correction2, 0.5);
    // sqrt returns a new tensor, so the in-place division and addition below leave the running
    // average intact.
    Ref denom = call_method(exp_avg_sq_, "sqrt");
    call_method(denom, "div_", floating(bias_correction2_sqrt));
    call_method(denom, "add_", floating(s_.eps));
    call_kw(getattr(flat_, "addcdiv_"), {exp_avg_.get(), denom.get()}, {{"value", floating(step_size)}});
}

void FlatAdamW::release() {
    // The clone holds the current values outside the buffer. A later step would still change
    // flat_, but no longer the parameters.
    for (const Ref& p : params_) setattr(p.get(), "data", call_method(call_method(p, "detach"), "clone"));
}

}  // namespace velmar::pairwatch
