// The compiler-vectorised kernels (autovec_kernels.h) built for the
// portable instruction set every CPU runs.
#include "autovec_kernels.h"

namespace velmar {
namespace llm {

VELMAR_DEFINE_AUTOVEC_VARIANTS(scalar)

}  // namespace llm
}  // namespace velmar
