// The variants built of each kernel family, best first, and the choice.
#include "kernel_families.h"

namespace velmar {
namespace llm {

namespace {

using simd::Isa;
using simd::Variant;

// Entries run from best to most portable, the order the choice relies on. The kBase entry sits
// outside every #if, so the table has at least one variant whichever macros are set. An entry
// holds both row functions of one build, so they are chosen together.
const Variant<LogitRowKernels> kLogitRows[] = {
#if defined(VELMAR_BUILD_AVX2)
    {Isa::kAvx2, {variants::logit_rows_avx2, variants::each_row_avx2}},
#endif
    {Isa::kBase, {variants::logit_rows_scalar, variants::each_row_scalar}},
};

const Variant<WeightNormKernels> kWeightNorm[] = {
#if defined(VELMAR_BUILD_AVX512)
    {Isa::kAvx512, {variants::squares_range_avx512}},
#endif
#if defined(VELMAR_BUILD_AVX2)
    {Isa::kAvx2, {variants::squares_range_avx2}},
#endif
    {Isa::kBase, {variants::squares_range_scalar}},
};

const Variant<ActivationKernels> kActivation[] = {
#if defined(VELMAR_BUILD_AVX512)
    {Isa::kAvx512, {variants::first_pass_avx512, variants::second_pass_avx512}},
#endif
#if defined(VELMAR_BUILD_AVX2)
    {Isa::kAvx2, {variants::first_pass_avx2, variants::second_pass_avx2}},
#endif
    {Isa::kBase, {variants::first_pass_scalar, variants::second_pass_scalar}},
};

// With no AVX-512 entry here, this family can run a different instruction set from kWeightNorm or
// kActivation on the same CPU.
const Variant<WeightSketchKernels> kWeightSketch[] = {
#if defined(VELMAR_BUILD_AVX2)
    {Isa::kAvx2, {variants::sketch_run_avx2}},
#endif
    {Isa::kBase, {variants::sketch_run_scalar}},
};

}  // namespace

const Variant<LogitRowKernels>& logit_row_kernels() noexcept {
    // The static is initialised on the first call, once even if several threads arrive together;
    // later calls return the same variant, so the choice cannot change mid-run.
    static const Variant<LogitRowKernels>& chosen = simd::choose(kLogitRows);
    return chosen;
}

const Variant<WeightNormKernels>& weight_norm_kernels() noexcept {
    static const Variant<WeightNormKernels>& chosen = simd::choose(kWeightNorm);
    return chosen;
}

const Variant<ActivationKernels>& activation_kernels() noexcept {
    static const Variant<ActivationKernels>& chosen = simd::choose(kActivation);
    return chosen;
}

const Variant<WeightSketchKernels>& weight_sketch_kernels() noexcept {
    static const Variant<WeightSketchKernels>& chosen = simd::choose(kWeightSketch);
    return chosen;
}

// Asks the same accessors the drivers use, so a call made before any kernel has run makes the
// choice itself.
Isa kernel_isa(KernelFamily family) noexcept {
    switch (family) {
        case KernelFamily::kLogitRows: return logit_row_kernels().isa;
        case KernelFamily::kWeightNorm: return weight_norm_kernels().isa;
        case KernelFamily::kActivation: return activation_kernels().isa;
        case KernelFamily::kWeightSketch: return weight_sketch_kernels().isa;
    }
    // Reached only for a value outside the enumerators.
    return Isa::kBase;
}

}  // namespace llm
}  // namespace velmar
