// Internal interface of the association monitor module: what its source
// files share.
#pragma once

#include "velmar/args.hpp"
#include "velmar/classes.hpp"
#include "velmar/fast_paths.hpp"
#include "velmar/function.hpp"
#include "velmar/lazygen.hpp"
#include "velmar/module.hpp"
#include "monitor_docs.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace velmar::pairwatch {

constexpr const char* kMonitor = "BlockwiseAssociationMonitor";

// Construction, device handling and block layout.
FunctionSpec default_block_sizes_spec();
FunctionSpec monitor_init_spec();

// ---- the constructor's parameters: the one table that __init__'s binding
// and signature, to_dict and from_dict read ----

// How a constructor argument is checked and converted.
enum class Conversion { Tuple, TupleOrNone, Int, Float, Str };

struct Setting {
    int arg;  // its InitArg position
    const char* name;
    const char* annotation;
    Conversion conversion;
    Ref (*make_default)();
};

// Positions in __init__'s argument array: self, then the settings in order.
enum InitArg : int {
    kSelfArg,
    kHiddenArg,
    kContextDimArg,
    kEpochsArg,
    kBatchSizeArg,
    kLrArg,
    kWeightDecayArg,
    kDropoutArg,
    kTauQuantileArg,
    kRandomStateArg,
    kPatienceArg,
    kDeviceArg,
    kBlockSizesArg,
    kInitArgCount
};
constexpr int kSettingCount = kInitArgCount - 1;

// Entry i is __init__'s argument i + 1 (see InitArg; checked where it is defined).
extern const Setting kSettings[kSettingCount];
inline const Setting& setting(InitArg arg) { return kSettings[arg - 1]; }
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

// Checks of a saved-monitor dictionary, made before anything it sizes is
// allocated (ValueError naming the key and the shapes).
// The extents of a saved array-like along its first elements, refusing one
// nested deeper than `max_dims` (without recursion, so cycles end too).
std::vector<long long> saved_shape(PyObject* value, size_t max_dims, const char* what);
// The (name, value) pairs of "state_dict", each known to the network that
// the monitor `m` builds and shaped as its declared sizes say; KeyError for
// an unknown name, RuntimeError for a missing one, as the strict load.
std::vector<std::pair<Ref, Ref>> checked_state_items(PyObject* m, PyObject* state_dict);
// z_means, z_scales, z_dim and inv_cov of `m` against its block layout.
void check_statistics(PyObject* m);

// ---- tuning constants ----

// Bounds of the predicted log-variance: exp(+-4) keeps a block's variance
// within a factor of about 55 of one, so one block can neither swamp the
// loss nor divide it by zero.
inline constexpr double kLogVarMin = -4.0;
inline constexpr double kLogVarMax = 4.0;
// Gradient clipping: the largest total gradient norm, and the term that keeps
// the clipping coefficient finite for a zero gradient.
inline constexpr double kMaxGradNorm = 5.0;
inline constexpr double kClipEps = 1e-6;
// Added to every block scale, so a constant column standardises to zero.
inline constexpr double kScaleEps = 1e-6;
// The fewest training rows: with one the residuals have no spread, with two
// they mirror each other and the shrinkage estimate of their covariance is
// singular; from three on it is not, for rows in general position.
inline constexpr long long kMinFitRows = 3;
// The inverse residual covariance: eigenvalues of the covariance below this
// share of the largest (or below the absolute floor, in squared
// standardised units) are raised to it before inverting.
inline constexpr double kMinEigenShare = 1e-10;
inline constexpr double kMinEigenvalue = 1e-12;
// How much an epoch's mean loss must beat the best one to count as progress
// for early stopping.
inline constexpr double kEarlyStopTolerance = 1e-5;

// ---- direct access to the tensor library ----

// Callables and constants looked up once at import, so the training and
// scoring loops call the library's functions directly instead of walking
// Python attribute chains and module dispatch on every step.
struct TorchOps {
    // torch
    Ref linear;  // torch._C._nn.linear, what nn.Linear.forward calls
    Ref relu, dropout, clamp, exp, pow, stack, randperm, from_numpy, tensor;
    Ref foreach_norm, foreach_mul_, vector_norm;
    Ref is_grad_enabled, set_grad_enabled;
    Ref get_num_threads, set_num_threads, manual_seed;
    Ref adamw;
    Ref float32_dtype, parameter_cls, tensor_cls;
    // torch.nn classes the network is built from
    Ref module_init, linear_cls, relu_cls, dropout_cls, sequential_cls, module_list_cls;
    // hook registries shared by every module
    Ref global_forward_hooks, global_forward_pre_hooks, global_backward_hooks, global_backward_pre_hooks;
    // numpy
    Ref asarray, concatenate, einsum, quantile, inv, random_seed, float64;
    // constants
    Ref c_two, c_two_f, c_max_norm, c_clip_eps, c_one_f, c_lo, c_hi, c_zero, c_std_eps, c_einsum_spec;
};
struct NetworkCache;

// The module's state (one per module instance): libraries and classes bound
// by the init, the library's callables, and what is found at first use.
struct Globals final : ModuleGlobals {
    Ref np;
    Ref torch;
    Ref nn;
    Ref engineer_cls;         // NeuralFeatureEngineer
    Ref block_predictor_cls;  // _BlockPredictor
    Ref monitor_cls;          // BlockwiseAssociationMonitor
    Ref cpu_device;           // torch.device("cpu")
    Ref float32;              // np.float32
    TorchOps ops;
    Ref own_score_batch;        // BlockwiseAssociationMonitor.score_batch as the module made it
    Ref engineer_transform;     // NeuralFeatureEngineer.transform as imported
    Ref ndarray_cls;            // numpy.ndarray
    Ref get_default_device;     // torch.get_default_device
    Ref flatten_dense_tensors;  // torch._C._nn.flatten_dense_tensors
    // Results of the checks that choose a fast path, by their inputs.
    std::map<std::int64_t, bool> einsum_order_known;
    std::map<std::pair<double, double>, bool> flat_update_known;
    // The native scoring path: torch._C._is_torch_function_mode_enabled, and
    // the network it last read (native_network.cpp).
    Ref function_mode_enabled;
    Ref disable_subclass_dispatch;  // torch._C.DisableTorchFunctionSubclass
    std::shared_ptr<NetworkCache> network_cache;

    int traverse(visitproc visit, void* arg) override;
};
// The current module's; see velmar/module.hpp.
Globals& globals();
inline TorchOps& ops() { return globals().ops; }
void init_ops();

// Gradient tracking off for a scope (torch.no_grad()).
class NoGrad {
public:
    NoGrad();
    ~NoGrad();
    NoGrad(const NoGrad&) = delete;
    NoGrad& operator=(const NoGrad&) = delete;

private:
    bool previous_;
};

// np.asarray(x, dtype=np.float32)
Ref as_float32(PyObject* x);
// Number of dimensions and one extent of an array-like with .ndim/.shape.
long long ndim_of(PyObject* array);
long long dim_of(PyObject* array, int axis);
// ValueError unless both arrays have the same number of rows.
void require_equal_rows(PyObject* S, PyObject* Z);

// ---- the network, seen from C++ ----

// The layers of a _BlockPredictor in evaluation order, for callers that run
// it with direct calls (the training loop and scoring).
struct NetLayout {
    struct Step {
        enum Kind { Linear, Relu, Dropout } kind = Linear;
        Ref module;
        Ref weight;  // Linear only
        Ref bias;    // Linear only; may be None
        Ref p;       // Dropout only: its probability
    };
    std::vector<Step> backbone;
    Step context;
    std::vector<Step> mu_heads, log_var_heads;
};
// Reads the layout of `model`; false when the model is not built the way
// _BlockPredictor builds it (a module replaced or of another type).
bool read_layout(PyObject* model, NetLayout& out);
// A module's instance dict (entries through dict_item).
Ref instance_dict(PyObject* obj);
// True when `module` holds forward hooks of its own.
bool has_forward_hooks(PyObject* module);
// True when hooks registered for every module exist: forward ones, and with
// `backward` also backward ones.
bool global_hooks_present(bool backward);
// module.training
bool module_training(PyObject* module);

// `_, mus, log_vars = result` for the network's output.
void unpack_forward(PyObject* result, Ref& mus, Ref& log_vars);

// The forward pass with direct calls: the same operations as
// _BlockPredictor.forward, without module dispatch. Fills mus and
// log_vars (lists).
void forward_direct(const NetLayout& net, PyObject* x, Ref& mus, Ref& log_vars);

// torch.from_numpy(b).to(device) for each array b of `arrays`.
std::vector<Ref> tensors_on(PyObject* arrays, PyObject* device);
// The per-block means of one forward pass of `model` on x_tensor, without
// gradient tracking.
Ref predicted_means(PyObject* model, PyObject* x_tensor);
// The residual matrix of the library path: (z - mu) moved to the CPU per
// block, concatenated into n x z_dim.
Ref residual_matrix(const std::vector<Ref>& z_tensors, PyObject* mus);

// True when a forward hook would see the network's modules run: one of its
// own modules holds one, or hooks for every module are registered.
bool network_hooked(PyObject* model, const NetLayout& net);
// The per-block means alone, with the direct calls of forward_direct (the
// log-variance heads do not shape the means, so they are not run).
Ref means_direct(const NetLayout& net, PyObject* x);

}  // namespace velmar::pairwatch
