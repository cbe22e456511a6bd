// The compiler-vectorised kernels (autovec_kernels.h) built for AVX2 and
// FMA (the build gives this file -mavx2 -mfma); only run after the CPU was
// found to support both.
#include "autovec_kernels.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "built without the AVX2 and FMA flags the build gives this file"
#endif

namespace velmar {
namespace llm {

VELMAR_DEFINE_AUTOVEC_VARIANTS(avx2)

}  // namespace llm
}  // namespace velmar
