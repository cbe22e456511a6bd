// Internal interface of the association monitor module: what its source
// files share.
#pragma once

#include "velmar/args.hpp"
#include "velmar/classes.hpp"
#include "velmar/function.hpp"
#include "velmar/lazygen.hpp"

namespace velmar::pairwatch {

// Libraries and classes the module binds at import; filled by the init.
struct Globals {
    Ref np;
    Ref torch;
    Ref nn;
    Ref engineer_cls;         // NeuralFeatureEngineer
    Ref block_predictor_cls;  // _BlockPredictor
    Ref monitor_cls;          // BlockwiseAssociationMonitor
    Ref cpu_device;           // torch.device("cpu")
    Ref float32;              // np.float32
};
Globals& globals();

constexpr const char* kMonitor = "BlockwiseAssociationMonitor";

// Construction, device handling and block layout.
FunctionSpec default_block_sizes_spec();
FunctionSpec monitor_init_spec();
FunctionSpec resolve_device_spec();
FunctionSpec set_device_spec();
FunctionSpec iter_slices_spec();
FunctionSpec normalize_blocks_spec();

// _default_block_sizes for a C++ caller.
Ref default_block_sizes(PyObject* z_dim);
// self._normalize_blocks(Z) and the (start, end) pairs of self.block_sizes.
Ref normalize_blocks(PyObject* self, PyObject* Z);

// The per-block network class (bound as _BlockPredictor).
Ref make_block_predictor_class(PyObject* module);

// Training, scoring and persistence.
FunctionSpec fit_spec();
FunctionSpec score_batch_spec();
FunctionSpec score_spec();
FunctionSpec to_dict_spec();
FunctionSpec from_dict_spec();

}  // namespace velmar::pairwatch
