// The kernel families built once per instruction set and the variant each
// runs: one table per family, the best entry for this CPU (under the
// VELMAR_SIMD cap) chosen once. Read by the drivers and the counters, which
// name the variant from the same choice.
#pragma once

#include "velmar/simd.hpp"

#include "autovec_kernels.h"
#include "logit_variants.h"
#include "sketch_kernels.h"

namespace velmar {
namespace llm {

enum class KernelFamily { kLogitRows, kWeightNorm, kActivation, kWeightSketch };

struct LogitRowKernels {
    variants::LogitRows rows;
    variants::EachRow each;
};
struct WeightNormKernels {
    variants::SquaresRange squares;
};
struct ActivationKernels {
    variants::FirstPass first;
    variants::SecondPass second;
};
struct WeightSketchKernels {
    variants::SketchRun run;
};

const simd::Variant<LogitRowKernels>& logit_row_kernels() noexcept;
const simd::Variant<WeightNormKernels>& weight_norm_kernels() noexcept;
const simd::Variant<ActivationKernels>& activation_kernels() noexcept;
const simd::Variant<WeightSketchKernels>& weight_sketch_kernels() noexcept;

// The instruction set of the variant `family` runs.
simd::Isa kernel_isa(KernelFamily family) noexcept;

}  // namespace llm
}  // namespace velmar
