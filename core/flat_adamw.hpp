// AdamW's foreach update, run once over flat buffers.
//
// torch.optim.AdamW(foreach=True) applies each step of its update with one
// foreach call over the parameter list, and on the CPU a foreach call is a
// loop of the same element-wise operation over every tensor. Every step of
// that update is element-wise, so the same operations applied once to one
// buffer that holds all parameters (the live parameters becoming views of
// it) give the same numbers with a handful of operations per step instead
// of a few hundred. Whether the element-wise kernels of this machine treat
// every element alike (vectorised body and scalar tail) is checked once per
// setting against the real optimizer; where it is not, the caller keeps
// torch.optim.AdamW.
#pragma once

#include "pairwatch.hpp"

namespace velmar::pairwatch {

struct AdamWSettings {
    double lr, beta1, beta2, eps, weight_decay;
};

// The settings of the optimizer's first parameter group.
AdamWSettings adamw_settings(PyObject* optimizer);

// True when the flat update reproduces torch.optim.AdamW(foreach=True) on
// this machine for these settings (the check runs once per setting).
bool flat_update_matches(const AdamWSettings& s);

class FlatAdamW {
public:
    // Gathers `params` (all of one dtype, on the CPU) into one buffer and
    // makes each parameter a view of it.
    FlatAdamW(const std::vector<Ref>& params, const AdamWSettings& s);

    // One step with `grads` (one per parameter, in order) scaled by the
    // 0-dim tensor `scale` first, as gradient clipping does.
    void step(const std::vector<Ref>& grads, PyObject* scale);

    // Gives every parameter its own storage again.
    void release();

private:
    std::vector<Ref> params_;
    AdamWSettings s_;
    Ref flat_, exp_avg_, exp_avg_sq_;
    float step_ = 0.0f;     // the optimizer keeps its step count in float32
};

}  // namespace velmar::pairwatch
