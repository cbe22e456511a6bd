// Internal interface of the language-model extractor module: what its
// source files share.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "velmar/args.hpp"
#include "velmar/classes.hpp"
#include "velmar/function.hpp"
#include "velmar/module.hpp"
#include "kernels/kernel_families.h"
#include "kernels/llm_kernels.h"
#include "llm_docs.hpp"

namespace velmar::llm {

// The C implementations of the tensor and storage accessors, taken from the
// base classes so that nothing defined in Python sits between us and them
// (tensor_views.cpp; looked up at first use).
struct TensorAccess {
    Ref size, stride, data_ptr, storage_offset, untyped_storage, is_neg;  // TensorBase methods
    Ref is_cpu, is_nested, layout, dtype;                                 // TensorBase getters
    Ref storage_nbytes, storage_data_ptr;                                 // StorageBase methods
    Ref mode_enabled;                                                     // any TorchFunctionMode active
    Ref disable;                                                          // DisableTorchFunction
};

// Libraries, types and constants the module binds at import: the state of
// one module instance.
struct Globals final : ModuleGlobals {
    Ref module_dict;  // the module's namespace, for names looked up at call time
    Ref np;
    Ref np_float32;
    Ref np_empty;
    Ref np_float64;
    Ref torch;
    Ref F;
    Ref tensor_type;     // torch.Tensor
    Ref parameter_type;  // torch.nn.Parameter
    Ref strided;         // torch.strided
    Ref dtype_float32, dtype_float16, dtype_bfloat16, dtype_float64;
    Ref dtype_long, dtype_int, dtype_int32;
    Ref get_num_threads;
    Ref cat;
    Ref zeros_like;
    Ref log;
    Ref softmax;  // F.softmax
    Ref output_logits;  // _model_utils.output_logits, not bound in the module
    Ref unwrap_model;   // _model_utils.unwrap_model, likewise
    Ref local_tensor;   // _model_utils.local_tensor, likewise
    std::unique_ptr<TensorAccess> access;

    int traverse(visitproc visit, void* arg) override;
};
// The current module's; see velmar/module.hpp.
Globals& globals();

// A module-level name, looked up when called (as Python code would).
Ref module_global(const char* name);

// A one-dimensional float32 NumPy array holding `values` rounded to float.
Ref float32_array(const double* values, std::size_t n);

// A tensor's memory as the kernels read it, and the storage that keeps it alive.
struct TensorView {
    const void* data = nullptr;
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;
    Ref storage;  // keeps the memory the kernels read alive until they are done
    // Where the storage's memory was, and its size, when the view was taken.
    const void* storage_data = nullptr;
    std::int64_t storage_nbytes = 0;
    // Set when the tensor was turned down only for holding no elements: a
    // sum over it is zero.
    bool empty = false;
};

// ---- tensor views (tensor_views.cpp) ----

// True, with `view` filled, when the kernels can read `t` in place: a plain
// torch.Tensor or nn.Parameter on the CPU, strided, float32/16, bfloat16 or
// float64, non-empty, every element inside the storage the view now holds.
// False otherwise with no error set; RuntimeError when it reaches past its
// storage.
bool tensor_view(PyObject* t, TensorView& view);
// Whether the view's storage still has its memory where and as large as it
// was when the view was taken: Python code that ran since (a hook, an
// overridden method) may have resized it.
bool view_still_holds(const TensorView& view);

// Logits as the logit kernel reads them: the view and its rows.
struct LogitView {
    TensorView view;
    RowGrid grid;
};
// The logits' view when the logit kernel reads them in place (then their
// statistics cannot raise), else nothing; RuntimeError as tensor_view.
// Taken once per call and passed down.
std::optional<LogitView> logit_view(PyObject* logits);

// Dims from `first` on are laid out contiguously (size-1 dims aside).
bool contiguous_from(const TensorView& v, std::size_t first);
// The product of v[first:].
std::int64_t product_from(const std::vector<std::int64_t>& v, std::size_t first);
// torch's intra-op thread count, between 1 and 256.
int kernel_threads();

// ---- the torch formulas (tensor_fallbacks.cpp) ----

std::array<double, 5> torch_logit_stats(PyObject* logits);
std::array<double, 5> torch_activation_stats(PyObject* activation);
double torch_parameter_norm(PyObject* params_list);

// ---- statistics, on our kernels for CPU tensors, else with torch ops (tensor_stats.cpp) ----

// Counts the variant of `family` that the kernels about to run use.
void count_kernel(KernelFamily family);
// Entropy mean and std, margin mean and std, largest-probability mean; on
// the kernel when `view` is there, else by the formula.
std::array<double, 5> tensor_logit_stats(PyObject* logits, const std::optional<LogitView>& view);
std::array<double, 5> tensor_logit_stats(PyObject* logits);
// Column-mean norm, column-std norm, row-norm mean and std, near-zero fraction.
std::array<double, 5> tensor_activation_stats(PyObject* activation);
// L2 norm of all parameters of a module gathered in one vector.
double parameter_norm(PyObject* params_list);
// The logit statistics and the parameter norm of each list (null: 0.0) in
// one parallel pass, when every parameter is read in place too; false, with
// nothing computed, otherwise.
bool logit_stats_and_norms(const LogitView& logits, const std::vector<PyObject*>& param_lists,
                           std::array<double, 5>& stats, std::vector<double>& norms);

// ---- the serving paths' shared checks (llm_inference.cpp) ----

// TypeError, prefixed with `caller`, unless `logits` is a real floating tensor.
void require_float_logits(PyObject* logits, const char* caller);
// The hooked layers' activations of the forward pass that returned `logits`.
Ref activations_of_pass(PyObject* instrumentor, PyObject* logits);

// ---- the methods of LLMExtractor ----

FunctionSpec init_spec();
FunctionSpec select_tracked_spec();
FunctionSpec prepare_spec();
FunctionSpec reset_state_spec();
FunctionSpec extract_training_spec();
FunctionSpec s_training_spec();
FunctionSpec z_training_spec();
FunctionSpec z_from_norms_spec();
// Public faces of the training hooks and the norm history (llm_history.cpp).
FunctionSpec training_s_spec();
FunctionSpec training_z_spec();
FunctionSpec training_z_from_norms_spec();
FunctionSpec tracked_modules_spec();
FunctionSpec norm_history_spec();
FunctionSpec set_norm_history_spec();
FunctionSpec extract_inference_spec();
FunctionSpec extract_inference_from_output_spec();
FunctionSpec s_inference_spec();
FunctionSpec z_inference_spec();
FunctionSpec extract_sequences_spec();

// The class ParameterSketch (parameter_sketch.cpp).
Ref make_parameter_sketch_class(PyObject* module);

}  // namespace velmar::llm
