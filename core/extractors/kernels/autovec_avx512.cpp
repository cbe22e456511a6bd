// The compiler-vectorised kernels (autovec_kernels.h) built for AVX-512
// F/VL/BW/DQ with AVX2 and FMA (flags from the build); only run after the
// CPU was found to support them.
#include "autovec_kernels.h"

#if !defined(__AVX512F__) || !defined(__AVX512VL__) || !defined(__AVX512BW__) || !defined(__AVX512DQ__)
#error "built without the AVX-512 flags the build gives this file"
#endif

namespace velmar {
namespace llm {

VELMAR_DEFINE_AUTOVEC_VARIANTS(avx512)

}  // namespace llm
}  // namespace velmar
