// Signatures per sequence: after the host's own forward pass, one S row and
// one Z row for every sequence of the batch, each from that sequence's own
// positions (those its attention mask marks), so a row does not depend on
// the other sequences of the batch nor on how much padding they needed.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/numeric.h"
#include "kernels/llm_kernels.h"
#include "llm.hpp"
#include "velmar/fast_paths.hpp"

namespace velmar::llm {
namespace {

// One counter pair for logits and one for activations record whether a tensor was read in place or
// had to be copied first.
PathCounter g_seq_logits_native{"sequence_logits.native"};
PathCounter g_seq_logits_copied{"sequence_logits.copied"};
PathCounter g_seq_acts_native{"sequence_activations.native"};
PathCounter g_seq_acts_copied{"sequence_activations.copied"};

// Columns of the S and Z rows (see the method's doc).
constexpr int kSColumns = 6;
// A Z row starts with these two columns, the mean and spread of the next-token negative
// log-likelihood; the blocks of the hooked layers follow.
constexpr int kLikelihoodColumns = 2;

enum SeqArg { kSeqSelf, kSeqX, kSeqOutput, kSeqMask, kSeqProjDim, kSeqProjSeed, kSeqArgCount };
// The mask defaults to None, which sends the lookup on to the batch itself, and the projection to
// 8 dimensions with seed 0.
constexpr ParamRow kSeqParams[kSeqArgCount] = {
    {kSeqSelf, "self"},
    {kSeqX, "x"},
    {kSeqOutput, "output"},
    {kSeqMask, "attention_mask", nullptr, none},
    {kSeqProjDim, "projection_dim", "int", [] { return integer(8); }},
    {kSeqProjSeed, "projection_seed", "int", [] { return integer(0); }},
};

// Reads one size from a shape object as a 64-bit integer; an index out of range raises through
// Python.
std::int64_t dim_of(PyObject* shape, Py_ssize_t k) {
    return to_longlong(Ref::steal(PySequence_GetItem(shape, k)).get());
}

// `obj` (a tensor on any device, an array, a nested list) as a NumPy array.
Ref host_array(PyObject* obj) {
    Ref value = Ref::borrow(obj);
    if (PyObject_IsInstance(obj, globals().tensor_type.get()) == 1) {
        // A tensor that requires grad or lives on another device cannot be turned into a NumPy
        // array directly, so it is detached and moved first.
        value = call_method(call_method(obj, "detach"), "cpu");
        // NumPy has no bfloat16: widen it (exactly) first.
        const int bf16 = PyObject_RichCompareBool(getattr(value, "dtype").get(), globals().dtype_bfloat16.get(), Py_EQ);
        if (bf16 < 0) throw PyError();
        if (bf16 == 1) value = call_method(value, "float");
        value = call_method(value, "numpy");
    }
    if (PyErr_Occurred()) throw PyError();
    return call_method(globals().np, "asarray", value);
}

// The values of a NumPy array as a C-contiguous array of `dtype` in `out`.
template <class T>
void copy_out(PyObject* arr_obj, const char* dtype, std::vector<T>& out) {
    // The dtype string and T must describe the same element, as "uint8" with unsigned char and
    // "int64" with std::int64_t do below; the byte count is divided by sizeof(T).
    Ref arr = call_kw(getattr(globals().np, "ascontiguousarray"), {arr_obj}, {{"dtype", str(dtype).get()}});
    Py_buffer view;
    if (PyObject_GetBuffer(arr.get(), &view, PyBUF_C_CONTIGUOUS) != 0) throw PyError();
    const std::size_t n = static_cast<std::size_t>(view.len) / sizeof(T);
    out.assign(n, T{});
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out.data(), view.buf, n * sizeof(T));
    PyBuffer_Release(&view);
}

// str(obj), for messages.
std::string text_of(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Str(obj));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (utf8 == nullptr) throw PyError();
    return utf8;
}

// The attention mask as one flag per (sequence, position) cell: its shape is
// the batch's (B, L), or B * L values flat, row by row. A transposed or
// otherwise reshaped mask of the same size would mark the wrong positions;
// NaN is neither a position nor padding.
std::vector<unsigned char> mask_cells(PyObject* mask_obj, std::int64_t batch, std::int64_t length) {
    Ref arr = host_array(mask_obj);
    Ref dtype = getattr(arr, "dtype");
    const std::string kind = text_of(getattr(dtype, "kind").get());
    // The letters are NumPy's kinds for boolean, signed, unsigned, floating and complex values.
    // The size test matters because strchr would also match the terminating zero of an empty
    // string.
    if (kind.size() != 1 || std::strchr("biufc", kind[0]) == nullptr)
        raisef(PyExc_TypeError, "extract_sequences: attention_mask must hold numbers or booleans, got %s values",
               text_of(dtype.get()).c_str());
    Ref shape = getattr(arr, "shape");
    const Py_ssize_t ndim = PyTuple_Size(shape.get());
    const std::int64_t size = to_longlong(getattr(arr, "size").get());
    // For 2 sequences of 3 positions a (2, 3) mask or 6 flat values are accepted, while (3, 2) is
    // refused although it also has 6 values.
    const bool grid = ndim == 2 && dim_of(shape.get(), 0) == batch && dim_of(shape.get(), 1) == length;
    const bool flat = ndim == 1 && size == batch * length;
    if (!grid && !flat)
        raisef(PyExc_ValueError,
               "extract_sequences: attention_mask has shape %s (%lld elements), the batch (%lld, %lld): one row per "
               "sequence and one column per position, or its %lld values flat, row by row",
               text_of(shape.get()).c_str(), static_cast<long long>(size), static_cast<long long>(batch),
               static_cast<long long>(length), static_cast<long long>(batch * length));
    // NaN compares unequal to 0 and would be marked as a position below, so it is refused first.
    // The other accepted kinds cannot hold NaN.
    if (kind[0] == 'f' || kind[0] == 'c') {
        Ref any_nan = call_method(call_method(globals().np, "isnan", arr), "any");
        if (truthy(any_nan.get()))
            raisef(PyExc_ValueError,
                   "extract_sequences: attention_mask holds NaN; mark each position with a nonzero value and each "
                   "padding position with 0");
    }
    std::vector<unsigned char> out;
    // Any nonzero value marks a position, so a mask value of -1 or 0.5 counts the same as 1.
    copy_out(call_method(globals().np, "not_equal", arr, integer(0)).get(), "uint8", out);
    return out;
}

// The tensor the kernels read: `t` in place when they can, else a
// contiguous float32 copy on the CPU (other devices, dtypes, layouts, subclasses).
Ref readable(PyObject* t, TensorView& view, bool& copied) {
    copied = false;
    if (tensor_view(t, view)) return Ref::borrow(t);
    // An empty tensor is reported at once, since a copy would be just as empty.
    if (view.empty) raisef(PyExc_ValueError, "extract_sequences: a tensor of the forward pass holds no elements");
    Ref cpu = call_kw(getattr(call_method(t, "detach"), "to"), {},
                      {{"device", str("cpu").get()}, {"dtype", globals().dtype_float32.get()}});
    cpu = call_method(cpu, "contiguous");
    if (!tensor_view(cpu.get(), view))
        raisef(PyExc_TypeError, "extract_sequences: cannot read a tensor of type %s", Py_TYPE(t)->tp_name);
    copied = true;
    return cpu;
}

// Token ids come in any integer dtype (uint8 or int16 for a small
// vocabulary); bool is a mask, not ids.
bool is_token_dtype(PyObject* dtype) {
    if (truthy(getattr(dtype, "is_floating_point").get()) || truthy(getattr(dtype, "is_complex").get())) return false;
    const int is_bool = PyObject_RichCompareBool(dtype, getattr(globals().torch, "bool").get(), Py_EQ);
    if (is_bool < 0) throw PyError();
    return is_bool == 0;
}

// Expects exactly rows * cols values in row order; the array starts unset and the loop follows the
// vector's size.
Ref float32_matrix(const std::vector<double>& values, std::int64_t rows, std::int64_t cols) {
    Ref shape = make_tuple({integer(rows).get(), integer(cols).get()});
    Ref arr = call_kw(globals().np_empty, {shape.get()}, {{"dtype", globals().np_float32.get()}});
    Py_buffer view;
    if (PyObject_GetBuffer(arr.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw PyError();
    float* out = static_cast<float*>(view.buf);
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
    PyBuffer_Release(&view);
    return arr;
}

// Derives one projection seed from the user's seed, the layer's index and its width, so the same
// three values give the same projection in every call. Unsigned arithmetic wraps by definition,
// and hook + 1 lets layer 0 contribute too.
std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t hook, std::uint64_t cols) {
    std::uint64_t h = seed * 0x9e3779b97f4a7c15ULL ^ (hook + 1) * 0xc2b2ae3d27d4eb4fULL ^ cols * 0x165667b19e3779f9ULL;
    return h ^ (h >> 29);
}

// Validates the batch, mask and ids, turns logits and activations into plain views, then computes
// both matrices without the GIL. Every check that raises a Python error therefore comes before the
// unlocked block.
Ref extract_sequences_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kSeqSelf];
    const long long k_arg = to_whole_arg(a[kSeqProjDim], "projection_dim");
    const long long seed = to_whole_arg(a[kSeqProjSeed], "projection_seed");
    // A projection_dim of 0 is allowed and leaves only the plain activation statistics in Z.
    if (k_arg < 0 || k_arg > 256) raisef(PyExc_ValueError, "projection_dim must lie in [0, 256], got %lld", k_arg);
    const int k = static_cast<int>(k_arg);
    Ref instrumentor = getattr(self, "instrumentor");
    if (!truthy(getattr(instrumentor, "selected").get())) {
        PyErr_SetString(PyExc_RuntimeError,
                        "extract_sequences: no layers are hooked yet, so the forward pass recorded no "
                        "activations; call prepare(example_batch) once before serving with this method");
        throw PyError();
    }
    PyObject* x = a[kSeqX];
    Ref x_t = call(module_global("example_tensor"), x);
    Ref logits = call(globals().output_logits, a[kSeqOutput]);
    require_float_logits(logits.get(), "extract_sequences");
    // The mask: the argument, else the batch's own "attention_mask".
    Ref mask_obj = Ref::borrow(a[kSeqMask]);
    // An explicit mask wins over the batch's own. If the mapping has no such key, get returns None
    // and all positions count.
    if (mask_obj.get() == Py_None) {
        Ref abc = import("collections.abc");
        const int is_map = PyObject_IsInstance(x, getattr(abc, "Mapping").get());
        if (is_map < 0) throw PyError();
        if (is_map == 1) {
            Ref got = call_method(x, "get", str("attention_mask"));
            mask_obj = got;
        }
    }

    Ref x_shape = getattr(x_t, "shape");
    if (PySequence_Size(x_shape.get()) < 1)
        raisef(PyExc_ValueError, "extract_sequences: the input tensor has no batch dimension");
    const std::int64_t batch = dim_of(x_shape.get(), 0);
    Ref l_shape = getattr(logits, "shape");
    const Py_ssize_t l_ndim = PySequence_Size(l_shape.get());
    // Three dimensions are (sequence, position, vocabulary). Two dimensions are taken as one row
    // per sequence, so the positions flattened into rows that extract_inference_from_output
    // accepts are refused here by the next check, unless there is one position each.
    if (l_ndim != 2 && l_ndim != 3)
        raisef(PyExc_ValueError, "extract_sequences: logits must have two or three dimensions, got %zd", l_ndim);
    if (dim_of(l_shape.get(), 0) != batch)
        raisef(PyExc_ValueError, "extract_sequences: logits hold %lld sequences, the input %lld",
               static_cast<long long>(dim_of(l_shape.get(), 0)), static_cast<long long>(batch));
    // With two-dimensional logits each sequence has a single cell, and the rest of the code runs
    // unchanged with a length of 1.
    const std::int64_t length = l_ndim == 3 ? dim_of(l_shape.get(), 1) : 1;
    const std::int64_t vocab = dim_of(l_shape.get(), l_ndim - 1);
    if (batch < 1 || length < 1 || vocab < 1)
        raisef(PyExc_ValueError, "extract_sequences: empty batch (%lld sequences of %lld positions, %lld logits)",
               static_cast<long long>(batch), static_cast<long long>(length), static_cast<long long>(vocab));
    const std::int64_t cells = batch * length;

    // Every cell counts until a mask says otherwise. A mask is applied only to three-dimensional
    // logits, because a single row per sequence has no positions to select.
    std::vector<unsigned char> mask(static_cast<std::size_t>(cells), 1);
    if (mask_obj.get() != Py_None && l_ndim == 3) mask = mask_cells(mask_obj.get(), batch, length);
    // Token ids give the observed next tokens.
    std::vector<std::int64_t> ids;
    // Next-token likelihoods need ids that line up one to one with the logit positions; otherwise
    // ids stays empty and the two likelihood columns are 0.
    const bool tokens = is_token_dtype(getattr(x_t, "dtype").get()) && PySequence_Size(x_shape.get()) == 2 &&
            dim_of(x_shape.get(), 1) == length;
    if (tokens) {
        copy_out(host_array(x_t.get()).get(), "int64", ids);
        // The ids are used further down as offsets into a logit row, so each marked one must lie
        // in [0, vocab). Padding ids are not checked, as they are never used as targets.
        for (std::int64_t i = 0; i < cells; ++i)
            if (mask[static_cast<std::size_t>(i)] != 0 &&
                (ids[static_cast<std::size_t>(i)] < 0 || ids[static_cast<std::size_t>(i)] >= vocab))
                raisef(PyExc_ValueError, "extract_sequences: token id %lld lies outside the %lld logits",
                       static_cast<long long>(ids[static_cast<std::size_t>(i)]), static_cast<long long>(vocab));
    }
    // Despite the name these are running totals: counts[b] is the end of sequence b in rows. With
    // masks 110 and 111, rows is 0, 1, 3, 4, 5 and counts is 2, 5.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(batch), 0);
    std::vector<std::int64_t> rows;
    rows.reserve(static_cast<std::size_t>(cells));
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t t = 0; t < length; ++t)
            if (mask[static_cast<std::size_t>(b * length + t)] != 0) rows.push_back(b * length + t);
        counts[static_cast<std::size_t>(b)] = static_cast<std::int64_t>(rows.size());
    }
    for (std::int64_t b = 0; b < batch; ++b) {
        const std::int64_t before = b == 0 ? 0 : counts[static_cast<std::size_t>(b - 1)];
        // A sequence without marked positions is refused, because its averages further down would
        // divide by zero.
        if (counts[static_cast<std::size_t>(b)] == before)
            raisef(PyExc_ValueError,
                   "extract_sequences: sequence %lld of the batch has no position marked in "
                   "its attention mask",
                   static_cast<long long>(b));
    }

    // Logits: the grid of (sequence, position) rows.
    TensorView lv;
    bool copied = false;
    Ref lkeep = readable(logits.get(), lv, copied);
    // The target lookup and the row kernel step through a logit row one element at a time, so a
    // row with gaps is copied first. With a vocabulary of 1 the stride is never used.
    if (lv.stride.back() != 1 && vocab != 1) {
        lkeep = call_method(call_kw(getattr(call_method(logits, "detach"), "to"), {},
                                    {{"device", str("cpu").get()}, {"dtype", globals().dtype_float32.get()}}),
                            "contiguous");
        if (!tensor_view(lkeep.get(), lv)) raisef(PyExc_TypeError, "extract_sequences: cannot read the logits");
        copied = true;
    }
    (copied ? g_seq_logits_copied : g_seq_logits_native).hit();
    // Strides are counted in elements here; the target lookup multiplies by the element size to
    // get bytes.
    RowGrid grid;
    grid.base = lv.data;
    grid.dtype = lv.dtype;
    grid.vocab = vocab;
    grid.n_outer = batch;
    grid.outer_stride = lv.stride[0];
    // With two-dimensional logits t is always 0, so no inner stride is needed.
    if (l_ndim == 3) {
        grid.n_inner = length;
        grid.inner_stride = lv.stride[1];
    }

    // Activations: each hooked layer's output, sequences first.
    struct Act {
        // Owns the tensor whose memory view and blk point into; dropping it would leave both
        // dangling.
        Ref keep;
        TensorView view;
        SequenceBlock blk;
        // True when the layer has a position axis to which the attention mask applies.
        bool masked;
        // The projection matrix for this layer, cols * k floats; empty when k is 0.
        std::vector<float> proj;
    };
    std::vector<Act> acts;
    // Uses the logits object from the output and not the possibly copied lkeep, because a keyed
    // instrumentor finds the pass by that object.
    Ref store = activations_of_pass(instrumentor.get(), logits.get());
    Ref values = call_method(store, "values");
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    while (Ref h = Ref::steal_or_null(PyIter_Next(it.get()))) {
        Act act;
        act.keep = readable(h.get(), act.view, copied);
        const std::vector<std::int64_t>& shape = act.view.shape;
        if (shape.empty() || shape[0] != batch)
            raisef(PyExc_ValueError,
                   "extract_sequences: a hooked layer's output has %lld rows, the batch %lld "
                   "sequences",
                   static_cast<long long>(shape.empty() ? 0 : shape[0]), static_cast<long long>(batch));
        // A (batch, length, hidden) output is averaged over marked positions. A (batch, hidden)
        // output, or one whose second dimension is not the length, is treated as one unmasked
        // position per sequence.
        act.masked = shape.size() >= 3 && shape[1] == length;
        const std::size_t first_col = act.masked ? 2 : 1;
        std::int64_t cols = 1, expected = 1;
        bool contiguous = true;
        // Walks the feature dimensions from the last inwards and compares each stride with that of
        // a gapless block. For a shape of (2, 3, 4, 5) with length 3, strides 1 and 5 are required
        // and cols becomes 20. Dimensions of size 1 may have any stride.
        for (std::size_t d = shape.size(); d-- > first_col;) {
            if (shape[d] != 1 && act.view.stride[d] != expected) contiguous = false;
            expected *= shape[d];
            cols *= shape[d];
        }
        // The block describes its features by a count alone, without a stride, so they must be
        // adjacent in memory.
        if (!contiguous) {
            act.keep = call_method(call_kw(getattr(call_method(h, "detach"), "to"), {},
                                           {{"device", str("cpu").get()}, {"dtype", globals().dtype_float32.get()}}),
                                   "contiguous");
            if (!tensor_view(act.keep.get(), act.view))
                raisef(PyExc_TypeError, "extract_sequences: cannot read a hooked layer's output");
            copied = true;
        }
        (copied ? g_seq_acts_copied : g_seq_acts_native).hit();
        act.blk.data = act.view.data;
        act.blk.dtype = act.view.dtype;
        act.blk.n_seq = batch;
        act.blk.seq_stride = act.view.stride[0];
        act.blk.positions = act.masked ? length : 1;
        act.blk.pos_stride = act.masked ? act.view.stride[1] : 0;
        act.blk.cols = cols;
        act.proj.resize(static_cast<std::size_t>(cols) * static_cast<std::size_t>(k));
        // acts.size() is this layer's index, since the entry is only appended afterwards. Moving
        // this seed below the push_back would change the projections.
        if (k > 0)
            rademacher_projection(
                    mix_seed(static_cast<std::uint64_t>(seed), acts.size(), static_cast<std::uint64_t>(cols)), cols, k,
                    act.proj.data());
        acts.push_back(std::move(act));
    }
    // An iterator that failed ends the loop as well; its error must be raised before the results
    // are sized by the layers found.
    if (PyErr_Occurred()) throw PyError();

    // Each layer takes kSequenceActivationStats + k columns, so the width of Z depends on the
    // number of layers and k, not on the batch.
    const std::int64_t z_dim =
            kLikelihoodColumns + static_cast<std::int64_t>(acts.size()) * (kSequenceActivationStats + k);
    std::vector<double> S(static_cast<std::size_t>(batch * kSColumns));
    std::vector<double> Z(static_cast<std::size_t>(batch * z_dim), 0.0);
    // Fetched while the GIL is still held, because no Python call may be made in the block below.
    const int threads = kernel_threads();
    count_kernel(KernelFamily::kLogitRows);
    {
        // From here to the end of the scope only C++ buffers are used. lkeep and the keep fields
        // hold the tensors alive meanwhile.
        NoGil unlocked;
        std::vector<SoftmaxRow> values_of(rows.size());
        // values_of follows the order of rows, so entry r belongs to cell rows[r].
        softmax_rows(grid, rows.data(), static_cast<std::int64_t>(rows.size()), values_of.data(), threads);
        const std::int64_t es = detail::element_size(grid.dtype);
        // r runs on across sequences: each one continues where the last stopped and ends at its
        // own total in counts.
        std::size_t r = 0;
        for (std::int64_t b = 0; b < batch; ++b) {
            detail::Moments ent, margin, nll;
            double max_prob = 0.0;
            const std::int64_t end = counts[static_cast<std::size_t>(b)];
            for (; static_cast<std::int64_t>(r) < end; ++r) {
                const SoftmaxRow& v = values_of[r];
                ent.add(v.entropy);
                margin.add(v.margin);
                max_prob += v.max_prob;
                const std::int64_t cell = rows[r];
                const std::int64_t t = cell % length;
                // The prediction at t against the token observed at t + 1.
                if (tokens && t + 1 < length && mask[static_cast<std::size_t>(cell + 1)] != 0) {
                    const char* row =
                            static_cast<const char*>(grid.base) + (b * grid.outer_stride + t * grid.inner_stride) * es;
                    const float target =
                            detail::load_one(row + ids[static_cast<std::size_t>(cell + 1)] * es, grid.dtype);
                    // The negative log-probability is the row's log normaliser minus the target's
                    // logit. For two logits of 0 it is ln 2, about 0.693.
                    nll.add(v.log_norm - static_cast<double>(target));
                }
            }
            double* s = S.data() + b * kSColumns;
            s[0] = ent.mean;
            s[1] = ent.pop_std();
            s[2] = margin.mean;
            s[3] = margin.pop_std();
            s[4] = max_prob / ent.n;
            // Counts marked positions only, so 256 of them give 0.5 however long the padded row
            // is.
            s[5] = ent.n / 512.0;
            double* z = Z.data() + b * z_dim;
            // A sequence may have no adjacent pair of marked tokens, as with a single token; its
            // likelihood columns are then 0 and not NaN.
            z[0] = nll.n > 0 ? nll.mean : 0.0;
            z[1] = nll.n > 0 ? nll.pop_std() : 0.0;
        }
        // One scratch buffer serves all layers in turn, so its contents must be copied into Z
        // before the next layer overwrites them.
        std::vector<double> per(static_cast<std::size_t>(batch * (kSequenceActivationStats + k)));
        for (std::size_t h = 0; h < acts.size(); ++h) {
            const Act& act = acts[h];
            // A null mask tells the kernel that there are no padded positions to skip.
            sequence_activation_statistics(act.blk, act.masked ? mask.data() : nullptr, act.proj.data(), k, per.data(),
                                           threads);
            const std::int64_t width = kSequenceActivationStats + k;
            // The layers lie side by side in each row: layer 0 starts at column 2, layer 1 at 2 +
            // width, and so on in the order the activations were read.
            for (std::int64_t b = 0; b < batch; ++b)
                for (std::int64_t c = 0; c < width; ++c)
                    Z[static_cast<std::size_t>(b * z_dim + kLikelihoodColumns + static_cast<std::int64_t>(h) * width +
                                               c)] = per[static_cast<std::size_t>(b * width + c)];
        }
    }
    // The arrays are created only now, because building Python objects needs the GIL, which the
    // block above gave up.
    return make_tuple({float32_matrix(S, batch, kSColumns).get(), float32_matrix(Z, batch, z_dim).get()});
}

}  // namespace

FunctionSpec extract_sequences_spec() {
    return describe("extract_sequences", "LLMExtractor.extract_sequences", params_of<kSeqParams>(),
                    "tuple[np.ndarray, np.ndarray]", extract_sequences_impl, kExtractSequencesDoc);
}

}  // namespace velmar::llm
