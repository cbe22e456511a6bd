// Inference signatures: S_infer from the logits and the input, Z_infer from
// the activations that the instrumentor's hooks captured in the forward pass.
#include <vector>

#include "llm.hpp"

namespace velmar::llm {
namespace {

// The enumerators index both the parameter table below and the argument array a, so an argument
// that is added or moved has to change in the enum and the table together. The last enumerator
// only gives the count.
enum InferenceArg { kInferSelf, kInferX, kInferY, kInferDevice, kInferUseSensitivity, kInferArgCount };
// Defaults are given as functions because a constexpr table cannot hold live Python objects.
constexpr ParamRow kInferParams[kInferArgCount] = {
    {kInferSelf, "self"},
    {kInferX, "x"},
    {kInferY, "y"},
    {kInferDevice, "device", "str", [] { return str("cpu"); }},
    {kInferUseSensitivity, "use_sensitivity", "bool", none},
};

// Runs one forward pass and takes both signatures from it, S from the input and logits and Z from
// the recorded activations. The helpers are called as Python methods on self, so an override in a
// subclass takes effect.
Ref extract_inference_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kInferSelf];
    PyObject* device = a[kInferDevice];
    PyObject* use_sensitivity = a[kInferUseSensitivity];
    // Both type checks come before any work, so a bad argument raises before the model's mode is
    // changed or a layer is hooked.
    require_str(device, "device");
    require_bool(use_sensitivity, "use_sensitivity", /*allow_none=*/true);
    // Accepted for the interface; no sensitivity pass is run either way.
    if (use_sensitivity == Py_None) (void)getattr(self, "_use_sensitivity");

    Ref model = getattr(self, "_model");
    // Eval mode has to be on before the forward pass, so that layers such as dropout do not add
    // noise to the numbers. This method does not switch the mode back.
    call_method(model, "eval");
    Ref x = call(module_global("to_device"), a[kInferX], device);
    Ref instrumentor = getattr(self, "instrumentor");
    // The first call chooses and hooks layers from a probe of this batch. It must happen before
    // the forward pass, which otherwise leaves nothing to read; once a selection exists, later
    // calls skip the step.
    if (!truthy(getattr(instrumentor, "selected").get()))
        call_method(self, "prepare", call(module_global("example_probe"), x));
    Ref x_t = call(module_global("example_tensor"), x);
    Ref logits = call(module_global("forward"), model, x);
    Ref s = call_method(self, "_s_inference", x_t, logits);
    // This read relies on the forward pass above being the latest one, because get_activations is
    // not told which pass is wanted.
    Ref acts = call_method(getattr(self, "instrumentor"), "get_activations");
    Ref z = call_method(self, "_z_inference", acts);
    return make_tuple({s.get(), z.get()});
}

// Returns the size of dimension 0, or -1 for a zero-dimensional tensor. The -1 keeps "no rows
// dimension" apart from a batch of 0 rows, and the callers test for it with a comparison against
// 0.
long long leading_dim(PyObject* t) {
    Ref shape = getattr(t, "shape");
    const Py_ssize_t n = PyObject_Length(shape.get());
    if (n < 0) throw PyError();
    if (n == 0) return -1;
    return to_longlong(Ref::steal(PySequence_GetItem(shape.get(), 0)).get());
}

// The logits must be those of this batch: one row per sequence, or the
// positions of the batch flattened into the rows.
void require_logits_of_this_batch(PyObject* x_t, PyObject* logits) {
    const long long rows = leading_dim(x_t);
    if (rows < 0) return;  // a scalar input has no batch to compare with
    const long long logit_rows = leading_dim(logits);
    const long long logit_dims = to_longlong(call_method(logits, "dim").get());
    // With 4 input rows, logits of 4 rows pass, and so do two-dimensional logits of 40 rows, read
    // as 10 positions per sequence; 42 rows are refused because 42 % 4 is 2. Testing rows > 0
    // first keeps an empty batch from dividing by zero.
    if (logit_rows >= 0 && logit_rows != rows && !(logit_dims == 2 && rows > 0 && logit_rows % rows == 0))
        raisef(PyExc_RuntimeError,
               "extract_inference_from_output: the output's logits have %lld rows but the batch x has %lld: "
               "pass the output of the forward pass of x",
               logit_rows, rows);
}

// The activations must be those of the forward pass of this batch. Our
// instrumentor finds that pass by its logits; a host's own gives its latest
// pass, and a differing row count then tells another batch (the hooked
// layers are batch-first; a batch of the same size cannot be told apart).
void require_acts_of_this_batch(PyObject* x_t, PyObject* acts) {
    const long long rows = leading_dim(x_t);
    if (rows < 0) return;
    Ref items = call_method(acts, "items");
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    // PyIter_Next returns null both at the end and on an error, so leaving this loop does not yet
    // mean that every layer was checked.
    while (Ref kv = Ref::steal_or_null(PyIter_Next(it.get()))) {
        Ref name = Ref::steal(PySequence_GetItem(kv.get(), 0));
        Ref h = Ref::steal(PySequence_GetItem(kv.get(), 1));
        const long long got = leading_dim(h.get());
        if (got < 0 || got == rows) continue;  // a scalar is refused by the statistics themselves
        // PyErr_Format is called directly because %R prints the repr of the layer's name object.
        PyErr_Format(PyExc_RuntimeError,
                     "extract_inference_from_output: the activation recorded at layer %R has %lld rows but the "
                     "batch x has %lld, so it comes from another forward pass: call this right after the "
                     "forward pass of x, before the model runs again",
                     name.get(), got, rows);
        throw PyError();
    }
    // Tells an iterator that failed from one that ran out; without it a failure would pass as a
    // successful check.
    if (PyErr_Occurred()) throw PyError();
}

// The serving path without a second forward pass: the host has run the
// model on x itself, with the hooks installed, and hands in what it got.
enum FromOutputArg { kFromOutputSelf, kFromOutputX, kFromOutputOutput, kFromOutputArgCount };
constexpr ParamRow kFromOutputParams[kFromOutputArgCount] = {
    {kFromOutputSelf, "self"}, {kFromOutputX, "x"}, {kFromOutputOutput, "output"}};

// Checks first, computes last: the input, logits and activations must agree on the batch before
// either signature is taken. It ends in the same two helper methods as extract_inference, and
// unlike that method it neither hooks layers nor runs the model.
Ref extract_from_output_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kFromOutputSelf];
    Ref instrumentor = getattr(self, "instrumentor");
    // Hooking layers here would come too late, since the host's pass has already run without them,
    // so an empty selection is an error and not a reason to prepare.
    if (!truthy(getattr(instrumentor, "selected").get())) {
        PyErr_SetString(PyExc_RuntimeError,
                        "extract_inference_from_output: no layers are hooked yet, so the forward pass "
                        "recorded no activations; call prepare(example_batch) or extract_inference once "
                        "before serving with this method");
        throw PyError();
    }
    Ref x_t = call(module_global("example_tensor"), a[kFromOutputX]);
    Ref logits = call(globals().output_logits, a[kFromOutputOutput]);
    // Must precede the row check: token ids can have exactly as many rows as x and would pass it.
    require_float_logits(logits.get(), "extract_inference_from_output");
    require_logits_of_this_batch(x_t.get(), logits.get());
    // The logits taken out of the output are handed on as the same object, because a keyed
    // instrumentor looks the pass up by them.
    Ref acts = activations_of_pass(instrumentor.get(), logits.get());
    require_acts_of_this_batch(x_t.get(), acts.get());
    Ref s = call_method(self, "_s_inference", x_t, logits);
    Ref z = call_method(self, "_z_inference", acts);
    return make_tuple({s.get(), z.get()});
}

// Equality through Python; a result of -1 means the comparison itself raised and must not be read
// as "equal".
bool dtype_is(PyObject* dtype, const Ref& expected) {
    const int same = PyObject_RichCompareBool(dtype, expected.get(), Py_EQ);
    if (same < 0) throw PyError();
    return same == 1;
}

enum SInferenceArg { kSInferSelf, kSInferInput, kSInferLogits, kSInferArgCount };
constexpr ParamRow kSInferParams[kSInferArgCount] = {
    {kSInferSelf, "self"}, {kSInferInput, "x_t"}, {kSInferLogits, "logits"}};

// Builds the 7 numbers of S: five logit statistics, then two that describe the input. What the
// last two hold depends on whether the input is token ids or floating-point features.
Ref s_inference_impl(PyObject* const* a, PyObject*) {
    const std::array<double, 5> stats = tensor_logit_stats(a[kSInferLogits]);
    // The two input slots start at 0.0, and for token ids the last one stays so, which keeps the
    // length at 7 for both kinds of input.
    double values[7] = {stats[0], stats[1], stats[2], stats[3], stats[4], 0.0, 0.0};
    Ref xt = call_method(a[kSInferInput], "detach");
    Ref dtype = getattr(xt, "dtype");
    // Only these dtypes take the token path; an input of any other dtype is converted to float and
    // described by its norms and spreads.
    if (dtype_is(dtype.get(), globals().dtype_long) || dtype_is(dtype.get(), globals().dtype_int) ||
        dtype_is(dtype.get(), globals().dtype_int32)) {
        // Token ids: the sequence length in units of 512 tokens.
        Ref length = Ref::steal(PySequence_GetItem(getattr(xt, "shape").get(), -1));
        // The last dimension counts as the length, so ids of shape (8, 1024) give 1024 / 512 =
        // 2.0, padding included.
        values[5] = to_double(Ref::steal(PyNumber_Float(length.get())).get()) / 512.0;
    } else {
        Ref rows = Ref::steal(PySequence_GetItem(getattr(xt, "shape").get(), 0));
        // Everything after the batch dimension is flattened, so that dim 1 below covers one whole
        // sample per row.
        Ref xf = call_method(call_method(xt, "float"), "reshape", rows, integer(-1));
        Ref one = integer(1);
        Ref norms = call_kw(getattr(xf, "norm"), {}, {{"dim", one}});
        // The population form divides by n and not n - 1, so a row with a single element gives 0
        // instead of NaN. For the row [3, 4] the norm is 5 and this spread is 0.5.
        Ref stds = call_kw(getattr(xf, "std"), {}, {{"dim", one}, {"unbiased", Py_False}});
        // Each per-row result is averaged over the batch, which leaves one number whatever the
        // batch size.
        values[5] = to_double(Ref::steal(PyNumber_Float(call_method(norms, "mean").get())).get());
        values[6] = to_double(Ref::steal(PyNumber_Float(call_method(stds, "mean").get())).get());
    }
    return float32_array(values, 7);
}

enum ZInferenceArg { kZInferSelf, kZInferActs, kZInferArgCount };
constexpr ParamRow kZInferParams[kZInferArgCount] = {{kZInferSelf, "self"}, {kZInferActs, "acts"}};

// Appends five statistics per recorded layer in the mapping's own order, then one closing zero.
// The position of a layer in Z therefore follows from the order of the mapping.
Ref z_inference_impl(PyObject* const* a, PyObject*) {
    std::vector<double> feats;
    Ref values = call_method(a[kZInferActs], "values");
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    while (Ref h = Ref::steal_or_null(PyIter_Next(it.get()))) {
        const std::array<double, 5> stats = tensor_activation_stats(h.get());
        feats.insert(feats.end(), stats.begin(), stats.end());
    }
    // An iterator error also ends the loop, and without this check it would yield a shorter but
    // plausible vector.
    if (PyErr_Occurred()) throw PyError();
    // With no activations five zeros stand in for one layer, so the result has 6 numbers; three
    // layers give 3 * 5 + 1 = 16.
    if (feats.empty()) feats.assign(5, 0.0);
    // This last slot is constant here but counts towards the n_hooks * 5 + 1 length that callers
    // are promised.
    feats.push_back(0.0);
    return float32_array(feats.data(), feats.size());
}

}  // namespace

// Raises TypeError unless the tensor is floating point. The caller's name goes into the message,
// since extract_inference_from_output and extract_sequences share this check.
void require_float_logits(PyObject* logits, const char* caller) {
    // Token ids (what generate() returns) or any other tensor that is not real
    // floating point carry no distribution to take statistics of.
    if (truthy(call_method(logits, "is_floating_point").get())) return;
    Ref dtype = getattr(logits, "dtype");
    PyErr_Format(PyExc_TypeError,
                 "%s: the model output holds a %S tensor, not floating-point logits "
                 "(token ids such as generate() returns are not logits); pass what the model's forward pass "
                 "returned",
                 caller, dtype.get());
    throw PyError();
}

// Chooses the lookup by whether the instrumentor has an activations_for method, not by its type,
// so a host's own class needs only get_activations.
Ref activations_of_pass(PyObject* instrumentor, PyObject* logits) {
    // Our instrumentor finds the pass by its logits, on whichever thread it
    // ran; a host's own instrumentor gives its latest pass.
    const int keyed = PyObject_HasAttrString(instrumentor, "activations_for");
    if (keyed == 1) return call_method(instrumentor, "activations_for", logits);
    return call_method(instrumentor, "get_activations");
}

FunctionSpec extract_inference_spec() {
    return describe("extract_inference", "LLMExtractor.extract_inference", params_of<kInferParams>(),
                    "tuple[np.ndarray, np.ndarray]", extract_inference_impl, kExtractInferenceDoc);
}

// The docstring is set on the spec after describe, and it states the promises that the checks in
// extract_from_output_impl keep.
FunctionSpec extract_inference_from_output_spec() {
    FunctionSpec s =
            describe("extract_inference_from_output", "LLMExtractor.extract_inference_from_output",
                     params_of<kFromOutputParams>(), "tuple[np.ndarray, np.ndarray]", extract_from_output_impl);
    s.doc = "extract_inference_from_output(x, output) -> (S_infer, Z_infer)\n"
            "\n"
            "Signatures of a served batch from the forward pass the host already ran,\n"
            "so serving costs one forward pass instead of two. The numbers are those\n"
            "extract_inference gives for the same batch.\n"
            "\n"
            "Call it after the host's own forward pass of x. The hooks keep what they\n"
            "record per forward pass, found again by the logits the pass returned for\n"
            "as long as those logits live, so server threads that share one model\n"
            "each read their own pass, whatever ran since and on whichever thread.\n"
            "Logits the model did not return as such (a copy or a conversion) are\n"
            "read with the calling thread's latest pass.\n"
            "\n"
            "    with torch.no_grad():\n"
            "        output = model(x)\n"
            "    s, z = extractor.extract_inference_from_output(x, output)\n"
            "\n"
            "Parameters:\n"
            "    x: the request batch as it was given to the model (a tensor of token\n"
            "       ids, a mapping such as {\"input_ids\": ...}, or a list or tuple of\n"
            "       positional inputs), on any device.\n"
            "    output: what the model returned: a logits tensor, a tuple or list with\n"
            "       the logits first, a mapping with \"logits\", or an object with a\n"
            "       .logits attribute. Logits have two or three dimensions, vocabulary\n"
            "       last.\n"
            "\n"
            "Returns:\n"
            "    (S_infer, Z_infer): float32 arrays of 7 and n_hooks * 5 + 1 numbers.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: no layers are hooked yet; call prepare(example_batch) or\n"
            "        extract_inference once first. Also for logits the model did not\n"
            "        return read on a thread that ran no forward pass (or whose latest\n"
            "        pass raised), when a recorded activation has another number of rows\n"
            "        than x, or the logits have another number of rows than x (or, for\n"
            "        two-dimensional logits, than a multiple of it: positions flattened\n"
            "        into the rows).\n"
            "    TypeError: no input tensor in x, or no logits tensor in output; or\n"
            "        logits that are not floating point, such as the token ids that\n"
            "        generate() returns.\n"
            "\n"
            "Side effects: none. The model is not run and its mode (train or eval) is\n"
            "left as the host set it; the training history is not touched.\n";
    return s;
}

FunctionSpec s_inference_spec() {
    return describe("_s_inference", "LLMExtractor._s_inference", params_of<kSInferParams>(), "np.ndarray",
                    s_inference_impl);
}

FunctionSpec z_inference_spec() {
    return describe("_z_inference", "LLMExtractor._z_inference", params_of<kZInferParams>(), "np.ndarray",
                    z_inference_impl);
}

}  // namespace velmar::llm
