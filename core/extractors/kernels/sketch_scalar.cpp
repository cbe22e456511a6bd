// The weight sketch's inner loop (sketch_kernels.h) built for the portable
// instruction set every CPU runs.
#include "sketch_kernels.h"

namespace velmar {
namespace llm {

VELMAR_DEFINE_SKETCH_VARIANTS(scalar, PortableGroup)

}  // namespace llm
}  // namespace velmar
