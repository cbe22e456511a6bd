// The vector instruction sets the running CPU offers, and the choice of a
// kernel variant from a family's table. The variants themselves are built
// by CMake from per-ISA source files with that ISA's compiler flags, and it
// defines VELMAR_BUILD_AVX2 / VELMAR_BUILD_AVX512 for the modules that have
// them; this header is read only by code built for the baseline ISA.
//
// VELMAR_SIMD caps the choice, read once per process: "scalar" forces the
// portable variants, "avx2" keeps AVX-512 ones out; any other value, or a
// cap above what the CPU offers, changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define VELMAR_SIMD_X86 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace velmar::simd {

enum class Isa : int { kBase = 0, kAvx2 = 1, kAvx512 = 2 };

// The name counters and VELMAR_SIMD use for each.
inline const char* isa_name(Isa isa) noexcept {
    switch (isa) {
        case Isa::kAvx512: return "avx512";
        case Isa::kAvx2: return "avx2";
        case Isa::kBase: break;
    }
    return "scalar";
}

namespace detail {

#if defined(VELMAR_SIMD_X86)
struct Regs {
    std::uint32_t a = 0, b = 0, c = 0, d = 0;
};

inline Regs cpuid(std::uint32_t leaf, std::uint32_t sub) noexcept {
    Regs r;
#if defined(_MSC_VER) && !defined(__clang__)
    int v[4];
    __cpuidex(v, static_cast<int>(leaf), static_cast<int>(sub));
    r = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), static_cast<std::uint32_t>(v[2]),
         static_cast<std::uint32_t>(v[3])};
#else
    __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
#endif
    return r;
}

// The register state the OS saves on a context switch (XCR0).
inline std::uint64_t os_saved_state() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
#endif
}

inline bool bit(std::uint32_t reg, int n) noexcept { return ((reg >> n) & 1u) != 0; }

// An instruction set counts only when the OS also saves its registers.
inline Isa detect() noexcept {
    if (cpuid(0, 0).a < 7) return Isa::kBase;
    const Regs one = cpuid(1, 0);
    const bool osxsave = bit(one.c, 27), avx = bit(one.c, 28), fma = bit(one.c, 12);
    if (!osxsave || !avx || !fma) return Isa::kBase;
    const std::uint64_t xcr0 = os_saved_state();
    if ((xcr0 & 0x6) != 0x6) return Isa::kBase;  // SSE and AVX state
    const Regs seven = cpuid(7, 0);
    if (!bit(seven.b, 5)) return Isa::kBase;  // AVX2
    const bool avx512 = bit(seven.b, 16) && bit(seven.b, 17) && bit(seven.b, 30) && bit(seven.b, 31);  // F DQ BW VL
    if (avx512 && (xcr0 & 0xe0) == 0xe0) return Isa::kAvx512;  // opmask and ZMM state
    return Isa::kAvx2;
}
#else
inline Isa detect() noexcept { return Isa::kBase; }
#endif

inline Isa capped(Isa best) noexcept {
    const char* cap = std::getenv("VELMAR_SIMD");
    if (cap == nullptr) return best;
    if (std::strcmp(cap, "scalar") == 0) return Isa::kBase;
    if (std::strcmp(cap, "avx2") == 0 && best == Isa::kAvx512) return Isa::kAvx2;
    return best;
}

}  // namespace detail

// The best instruction set of this CPU under the VELMAR_SIMD cap.
inline Isa usable_isa() noexcept {
    static const Isa isa = detail::capped(detail::detect());
    return isa;
}

// One compiled variant of a kernel family: its ISA and its functions.
template <class Fns>
struct Variant {
    Isa isa;
    Fns fns;
};

// The best variant of `table` the CPU may run. The table lists the variants
// built, best first, and ends with the portable one.
template <class Fns, std::size_t N>
const Variant<Fns>& choose(const Variant<Fns> (&table)[N]) noexcept {
    static_assert(N >= 1, "a family has its portable variant");
    const Isa usable = usable_isa();
    for (std::size_t k = 0; k + 1 < N; ++k)
        if (static_cast<int>(table[k].isa) <= static_cast<int>(usable)) return table[k];
    return table[N - 1];
}

}  // namespace velmar::simd
