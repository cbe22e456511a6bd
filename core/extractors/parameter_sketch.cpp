// ParameterSketch: a seeded linear sketch of each block of a model's
// weights, so that the displacement of a block between two steps is read
// from two small arrays instead of a copy of the weights. The tensors are
// held (in the instance's `_tensors`), their layout recorded at
// construction and checked at every call; the pass itself is
// kernels/weight_sketch.cpp.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "llm.hpp"

namespace velmar::llm {
namespace {

// Inclusive upper limit of dim, 65536. It is a long long so that it matches the %lld in
// dim_value's message.
constexpr long long kMaxDim = 1 << 16;

// What construction recorded of one tensor, checked again at every call.
struct Recorded {
    std::uint32_t block;
    // Counts only the tensors kept, so it can differ from `given`: in a block passed as [a, a, b],
    // b has index 1 and given 2.
    std::uint32_t index;     // among the block's tensors kept
    Py_ssize_t given;        // its position in the block as the caller gave it
    DType dtype;
    std::vector<std::int64_t> shape;
    // Product of the shape: 6 for (2, 3), 1 for a zero-dimensional tensor, 0 as soon as one
    // dimension is 0.
    std::int64_t numel;
};

// Filled once by init_impl and only read afterwards, through const pointers. Entry k of `tensors`
// describes item k of the instance's `_tensors` tuple, so the two must be built in step.
struct Layout {
    std::vector<Recorded> tensors;
    std::vector<std::int64_t> elements;  // per block
    std::int64_t dim = 0;
    std::uint64_t seed = 0;
};

// A capsule stores this pointer rather than a copy of the text, so the name must outlive every
// capsule; a string literal does.
constexpr const char* kLayoutCapsule = "velmar.llm.sketch_layout";

// Runs when the last reference to the capsule goes, which may be after the instance has dropped
// it, since a HeldLayout also owns one.
void drop_layout(PyObject* capsule) { delete static_cast<Layout*>(PyCapsule_GetPointer(capsule, kLayoutCapsule)); }

// The layout of an instance, and the capsule that keeps it alive while a
// call runs Python code that could replace the instance's attribute.
struct HeldLayout {
    Ref capsule;
    // Borrowed from the capsule: valid only as long as this struct, or another owner of the
    // capsule, lives.
    const Layout* layout;
    const Layout* operator->() const { return layout; }
};

// A missing attribute, as when __init__ never ran, and a foreign object in its place both end in
// the same TypeError. Any other failure of the attribute lookup is passed on unchanged.
HeldLayout layout_of(PyObject* self) {
    Ref capsule = Ref::steal_or_null(PyObject_GetAttrString(self, "_layout"));
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError();
        PyErr_Clear();
    }
    if (!capsule || !PyCapsule_IsValid(capsule.get(), kLayoutCapsule))
        raise(PyExc_TypeError, "ParameterSketch is not initialised (its _layout is missing or was replaced)");
    // The cast relies on the name check just above: only capsules made by init_impl carry a Layout
    // under that name.
    const auto* layout = static_cast<const Layout*>(PyCapsule_GetPointer(capsule.get(), kLayoutCapsule));
    return {std::move(capsule), layout};
}

// Written as Python prints a tuple: "(2, 3)", "(3,)" with its trailing comma for one dimension,
// and "()" for none.
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + (shape.size() == 1 ? ",)" : ")");
}

const char* dtype_text(DType d) {
    switch (d) {
        case DType::F32: return "torch.float32";
        case DType::F64: return "torch.float64";
        case DType::F16: return "torch.float16";
        case DType::BF16: return "torch.bfloat16";
    }
    return "?";
}

// Uses str(), not repr(), so a device reads as cpu without quotes and can be compared directly.
// The text is copied into a std::string because the UTF-8 buffer belongs to the temporary Python
// string and goes with it.
std::string repr_text(PyObject* o) {
    Ref r = Ref::steal(PyObject_Str(o));
    const char* s = PyUnicode_AsUTF8(r.get());
    if (s == nullptr) throw PyError();
    return s;
}

// Why the kernels cannot read `t` in place, as an exception naming it:
// TypeError for what it is, ValueError for where it lives.
[[noreturn]] void refuse(PyObject* t, const char* where) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(t));
    // The type is settled first, because the device, dtype and layout read below are attributes of
    // tensors. Subclasses pass this test and are stopped by the exact comparison that follows.
    if (!PyObject_TypeCheck(t, reinterpret_cast<PyTypeObject*>(globals().tensor_type.get())))
        raisef(PyExc_TypeError, "%s is a %.200s, not a torch.Tensor (pass the parameters, e.g. list(m.parameters()))",
               where, Py_TYPE(t)->tp_name);
    if (type != globals().tensor_type.get() && type != globals().parameter_type.get())
        raisef(PyExc_TypeError,
               "%s is a %.200s: only plain torch.Tensor and torch.nn.Parameter objects are read in place", where,
               Py_TYPE(t)->tp_name);
    const std::string device = repr_text(getattr(t, "device").get());
    if (device != "cpu")
        raisef(PyExc_ValueError, "%s is on device '%s': ParameterSketch reads CPU tensors only", where, device.c_str());
    const std::string dtype = repr_text(getattr(t, "dtype").get());
    if (dtype != "torch.float32" && dtype != "torch.float64" && dtype != "torch.float16" && dtype != "torch.bfloat16")
        raisef(PyExc_TypeError, "%s has dtype %s: ParameterSketch reads float32, float64, float16 and bfloat16 tensors",
               where, dtype.c_str());
    // Reached once type, device and dtype have all been accepted, so what is left is the way the
    // elements are stored; the tensor's layout is named as a hint.
    raisef(PyExc_TypeError,
           "%s (layout %s) cannot be read in place: pass a plain strided tensor (resolve lazy negation, "
           "densify sparse tensors)",
           where, repr_text(getattr(t, "layout").get()).c_str());
}

// Both numbers are zero-based positions in the caller's own nesting, for example "block 2, tensor
// 0", so that a message points at what was passed.
std::string where_text(std::size_t block, Py_ssize_t given) {
    return "block " + std::to_string(block) + ", tensor " + std::to_string(given);
}

// The view of a held tensor at a call, after checking it is the tensor
// construction recorded. False for a tensor that holds no elements, as
// recorded.
bool checked_view(PyObject* t, const Recorded& rec, TensorView& view) {
    const std::string where = where_text(rec.block, rec.given);
    // tensor_view returns false both for a tensor without elements and for one it cannot read;
    // view.empty tells them apart.
    if (!tensor_view(t, view)) {
        // Only a tensor that was empty at construction, with the same shape, is skipped. One that
        // has since become empty, or went from (0, 3) to (0, 4), falls through to the shape error
        // below.
        if (view.empty && rec.numel == 0 && view.shape == rec.shape) return false;
        if (!view.empty) refuse(t, where.c_str());
    }
    if (view.shape != rec.shape)
        raisef(PyExc_RuntimeError,
               "%s changed shape since the sketch was built, from %s to %s: build a new ParameterSketch", where.c_str(),
               shape_text(rec.shape).c_str(), shape_text(view.shape).c_str());
    if (view.dtype != rec.dtype)
        raisef(PyExc_RuntimeError,
               "%s changed dtype since the sketch was built, from %s to %s: build a new ParameterSketch", where.c_str(),
               dtype_text(rec.dtype), dtype_text(view.dtype));
    return true;
}

// ---- __init__ ----

enum InitArg { kInitSelf, kInitBlocks, kInitDim, kInitSeed, kInitArgCount };
// The defaults are functions rather than values, since Python integers cannot be made in a
// constant table: dim is 256 and seed 0 when left out.
constexpr ParamRow kInitParams[kInitArgCount] = {
    {kInitSelf, "self"},
    {kInitBlocks, "blocks", "Sequence[Sequence[torch.Tensor]]"},
    {kInitDim, "dim", "int", [] { return integer(256); }},
    {kInitSeed, "seed", "int", [] { return integer(0); }},
};

std::uint64_t seed_value(PyObject* arg) {
    Ref seed = to_int_arg(arg, arg_name<kInitParams>(kInitSeed));
    const unsigned long long v = PyLong_AsUnsignedLongLong(seed.get());
    // The all-ones value is both the error marker and the legal seed 2**64 - 1, so the pending
    // exception decides. Negative numbers raise OverflowError too and get the same range message
    // as 2**64.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyError();
        PyErr_Clear();
        raisef(PyExc_ValueError, "seed must lie in [0, 2**64), got %s", repr_text(seed.get()).c_str());
    }
    return v;
}

std::int64_t dim_value(PyObject* arg) {
    Ref dim = to_int_arg(arg, arg_name<kInitParams>(kInitDim));
    int overflow = 0;
    // An integer too large for long long sets `overflow` without raising, so that case joins the
    // range check: 1 and 65536 pass, while 0, 65537 and 10**30 get the ValueError.
    const long long v = PyLong_AsLongLongAndOverflow(dim.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyError();
    if (overflow != 0 || v < 1 || v > kMaxDim)
        raisef(PyExc_ValueError, "dim must lie in [1, %lld], got %s", kMaxDim, repr_text(dim.get()).c_str());
    return v;
}

// Everything is validated and built in locals, and the instance is only touched by the two setattr
// calls at the end. Bad input therefore leaves the attributes of an earlier successful call as
// they were.
Ref init_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kInitSelf];
    auto layout = std::make_unique<Layout>();
    layout->dim = dim_value(a[kInitDim]);
    layout->seed = seed_value(a[kInitSeed]);
    PyObject* tensor_type = globals().tensor_type.get();
    // A tensor can itself be iterated, row by row, so without this test it would be taken for a
    // sequence of blocks and fail later with a less helpful message.
    if (PyObject_TypeCheck(a[kInitBlocks], reinterpret_cast<PyTypeObject*>(tensor_type)))
        raise(PyExc_TypeError, "blocks is a tensor: pass a sequence of blocks, each a sequence of tensors ([[t]])");
    Ref blocks = Ref::steal(PySequence_Fast(a[kInitBlocks], "blocks must be a sequence of sequences of tensors"));
    const Py_ssize_t n_blocks = PySequence_Fast_GET_SIZE(blocks.get());
    if (n_blocks == 0) raise(PyExc_ValueError, "blocks is empty: there is nothing to sketch");
    // Recorded keeps the block number in 32 bits.
    if (n_blocks > static_cast<Py_ssize_t>(UINT32_MAX)) raise(PyExc_ValueError, "too many blocks");

    Ref held = Ref::steal(PyList_New(0));
    // Tensors are compared by address, not by value. Each address entered here belongs to an
    // object that `held` also keeps alive, so it cannot be reused by a newer object while the
    // blocks are read, even if a block is a generator.
    std::unordered_set<PyObject*> seen;  // tied tensors count once, in their first block
    for (Py_ssize_t b = 0; b < n_blocks; ++b) {
        PyObject* block = PySequence_Fast_GET_ITEM(blocks.get(), b);
        if (PyObject_TypeCheck(block, reinterpret_cast<PyTypeObject*>(tensor_type)))
            raisef(PyExc_TypeError, "block %zd is a tensor: each block is a sequence of tensors ([t])", b);
        const std::string msg = "block " + std::to_string(b) + " is not a sequence of tensors";
        Ref items = Ref::steal(PySequence_Fast(block, msg.c_str()));
        const std::size_t ub = static_cast<std::size_t>(b);
        layout->elements.push_back(0);
        std::uint32_t index = 0;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            PyObject* t = PySequence_Fast_GET_ITEM(items.get(), i);
            const std::string where = where_text(ub, i);
            TensorView view;
            // Tensors without elements are accepted and recorded, and they use up an index like
            // the others. Only unreadable ones are refused.
            if (!tensor_view(t, view) && !view.empty) refuse(t, where.c_str());
            // With blocks [[w], [w, b]], block 1 keeps b alone, with index 0 and given 1; w adds
            // its elements to block 0 only.
            if (!seen.insert(t).second) continue;
            std::int64_t numel = 1;
            for (std::int64_t s : view.shape) numel *= s;
            layout->tensors.push_back(
                    {static_cast<std::uint32_t>(b), index++, i, view.dtype, std::move(view.shape), numel});
            layout->elements[ub] += numel;
            if (PyList_Append(held.get(), t) < 0) throw PyError();
        }
        // Checked after duplicates are dropped, so a block made only of earlier blocks' tensors is
        // refused as well. Every recorded block thus has at least one element.
        if (layout->elements[ub] == 0)
            raisef(PyExc_ValueError,
                   "block %zd has no elements (no tensors, only empty ones, or only tensors of earlier blocks): "
                   "leave it out",
                   b);
    }
    Ref capsule = Ref::steal(PyCapsule_New(layout.get(), kLayoutCapsule, drop_layout));
    // The capsule's destructor owns the layout from here. Releasing earlier would leak it if the
    // capsule could not be created; not releasing would free it twice.
    layout.release();
    // A tuple cannot be reordered or resized in place, which keeps its items matched with the
    // layout's entries.
    setattr(self, "_tensors", Ref::steal(PyList_AsTuple(held.get())));
    setattr(self, "_layout", capsule);
    return none();
}

// The tensors held at construction, one per entry of the layout (TypeError where the host replaced them).
Ref held_tensors(PyObject* self, const Layout& layout) {
    // Only the container and its length are checked here; checked_view compares each tensor's
    // shape and dtype. The caller must keep the returned reference while it uses the items, which
    // are borrowed from the tuple.
    Ref tensors = getattr(self, "_tensors");
    if (!PyTuple_CheckExact(tensors.get()) ||
        PyTuple_GET_SIZE(tensors.get()) != static_cast<Py_ssize_t>(layout.tensors.size()))
        raise(PyExc_TypeError, "ParameterSketch's _tensors was replaced: build a new ParameterSketch");
    return tensors;
}

// ---- sketch ----

Ref sketch_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kOnlySelf];
    // Must stay in scope for the whole call, as `layout` refers into the capsule it holds.
    const HeldLayout held = layout_of(self);
    const Layout& layout = *held.layout;
    Ref tensors = held_tensors(self, layout);
    const std::size_t n_blocks = layout.elements.size();
    const std::int64_t dim = layout.dim;

    // Every view taken and checked (Python code may run while they are)
    // before any memory is read; the storages stay held by the views.
    std::vector<TensorView> views(layout.tensors.size());
    std::vector<SketchTensor> inputs;
    inputs.reserve(views.size());
    for (std::size_t k = 0; k < views.size(); ++k) {
        const Recorded& rec = layout.tensors[k];
        TensorView& v = views[k];
        if (!checked_view(PyTuple_GET_ITEM(tensors.get(), static_cast<Py_ssize_t>(k)), rec, v)) continue;
        // The entry points into the shape and stride vectors of views[k], so `views` is sized up
        // front and must not be resized before the kernel returns. Block and index come from the
        // record, so skipping an empty tensor does not renumber the others.
        inputs.push_back({v.data, v.dtype, v.shape.data(), v.stride.data(), static_cast<int>(v.shape.size()), rec.numel,
                          rec.block, rec.index});
    }
    // One row per block and dim columns: 3 blocks with dim 256 give 768 doubles, or 6144 bytes.
    // numpy.empty does not clear them, so the contents are what weight_sketch writes.
    Ref shape = make_tuple({integer(static_cast<long long>(n_blocks)).get(), integer(dim).get()});
    Ref out = call(globals().np_empty, shape, globals().np_float64);
    Py_buffer buf;
    if (PyObject_GetBuffer(out.get(), &buf, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw PyError();
    // The kernel writes through a bare pointer, so the byte count is confirmed first. The buffer
    // is released by hand before raising because Py_buffer has no destructor.
    if (buf.len != static_cast<Py_ssize_t>(n_blocks * static_cast<std::size_t>(dim) * sizeof(double))) {
        PyBuffer_Release(&buf);
        raise(PyExc_SystemError, "numpy.empty returned an array of another size");
    }
    const int threads = kernel_threads();
    count_kernel(KernelFamily::kWeightSketch);
    {
        // Only plain memory is touched while the interpreter lock is released. The braces end that
        // stretch before PyBuffer_Release, which needs the lock again.
        NoGil unlocked;
        weight_sketch(inputs.data(), inputs.size(), n_blocks, dim, layout.seed, static_cast<double*>(buf.buf), threads);
    }
    PyBuffer_Release(&buf);
    return out;
}

// ---- square_sums ----

Ref square_sums_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kOnlySelf];
    const HeldLayout held = layout_of(self);
    const Layout& layout = *held.layout;
    Ref tensors = held_tensors(self, layout);
    const std::size_t n_blocks = layout.elements.size();
    std::vector<TensorView> views(layout.tensors.size());
    // Grouped by block because the norm kernel returns one sum per call. The entries point into
    // `views`, which must outlive the loop below.
    std::vector<std::vector<StridedTensor>> per_block(n_blocks);
    for (std::size_t k = 0; k < views.size(); ++k) {
        const Recorded& rec = layout.tensors[k];
        TensorView& v = views[k];
        if (!checked_view(PyTuple_GET_ITEM(tensors.get(), static_cast<Py_ssize_t>(k)), rec, v)) continue;
        per_block[rec.block].push_back(
                {v.data, v.dtype, v.shape.data(), v.stride.data(), static_cast<int>(v.shape.size())});
    }
    std::vector<double> sums(n_blocks, 0.0);
    const int threads = kernel_threads();
    count_kernel(KernelFamily::kWeightNorm);
    {
        NoGil unlocked;
        // Blocks are summed one after another, each call being given the full thread count.
        for (std::size_t b = 0; b < n_blocks; ++b)
            sums[b] = tensors_sum_of_squares(per_block[b].data(), per_block[b].size(), threads);
    }
    // Created only now that the lock is held again; the sums waited in a plain vector meanwhile.
    Ref out = call(globals().np_empty, integer(static_cast<long long>(n_blocks)), globals().np_float64);
    Py_buffer buf;
    if (PyObject_GetBuffer(out.get(), &buf, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw PyError();
    if (buf.len != static_cast<Py_ssize_t>(n_blocks * sizeof(double))) {
        PyBuffer_Release(&buf);
        raise(PyExc_SystemError, "numpy.empty returned an array of another size");
    }
    std::copy(sums.begin(), sums.end(), static_cast<double*>(buf.buf));
    PyBuffer_Release(&buf);
    return out;
}

// ---- read-only attributes and repr ----

Ref blocks_impl(PyObject* const* a, PyObject*) {
    // The temporary holder lives until the end of the full expression, long enough for the size to
    // be read.
    return integer(static_cast<long long>(layout_of(a[kOnlySelf])->elements.size()));
}

Ref dim_impl(PyObject* const* a, PyObject*) { return integer(layout_of(a[kOnlySelf])->dim); }

Ref seed_impl(PyObject* const* a, PyObject*) {
    // The unsigned conversion keeps seeds of 2**63 and above from turning negative.
    return Ref::steal(PyLong_FromUnsignedLongLong(layout_of(a[kOnlySelf])->seed));
}

Ref elements_impl(PyObject* const* a, PyObject*) {
    const HeldLayout held = layout_of(a[kOnlySelf]);
    const Layout& layout = *held.layout;
    // A new list at each read, so a caller who changes it does not alter the layout.
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(layout.elements.size())));
    for (std::size_t b = 0; b < layout.elements.size(); ++b)
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(b), integer(layout.elements[b]).release());
    return out;
}

Ref repr_impl(PyObject* const* a, PyObject*) {
    const HeldLayout held = layout_of(a[kOnlySelf]);
    const Layout& layout = *held.layout;
    // Reuses the getter with the same argument array, giving for instance
    // ParameterSketch(blocks=2, dim=256, seed=0, elements=[6, 4]).
    Ref elements = elements_impl(a, nullptr);
    const std::string text = "ParameterSketch(blocks=" + std::to_string(layout.elements.size()) +
            ", dim=" + std::to_string(layout.dim) + ", seed=" + std::to_string(layout.seed) +
            ", elements=" + repr_text(elements.get()) + ")";
    return str(text);
}

Ref property_of(PyObject* m, const char* name, const char* qualname, const char* type, Impl impl, const char* doc) {
    FunctionSpec s = describe(name, qualname, params_of<kSelfOnlyParams>(), type, impl, doc);
    // The property is given a getter and nothing else, so assigning to the attribute raises
    // AttributeError.
    return call(reinterpret_cast<PyObject*>(&PyProperty_Type), make_function(m, s));
}

}  // namespace

// Binds the functions above as the members of a Python class. __init__ has to succeed before the
// others are used, since each of them starts from the `_layout` it stores.
Ref make_parameter_sketch_class(PyObject* m) {
    ClassSpec cls;
    cls.name = "ParameterSketch";
    cls.doc = kParameterSketchDoc;
    cls.members = {
        {"__init__",
         make_function(m,
                       describe("__init__", "ParameterSketch.__init__", params_of<kInitParams>(), nullptr, init_impl))},
        {"sketch",
         make_function(m,
                       describe("sketch", "ParameterSketch.sketch", params_of<kSelfOnlyParams>(), "np.ndarray",
                                sketch_impl, kSketchDoc))},
        {"square_sums",
         make_function(m,
                       describe("square_sums", "ParameterSketch.square_sums", params_of<kSelfOnlyParams>(),
                                "np.ndarray", square_sums_impl, kSquareSumsDoc))},
        {"blocks", property_of(m, "blocks", "ParameterSketch.blocks", "int", blocks_impl, "The number of blocks.")},
        {"dim", property_of(m, "dim", "ParameterSketch.dim", "int", dim_impl, "Buckets per block.")},
        {"seed", property_of(m, "seed", "ParameterSketch.seed", "int", seed_impl, "The seed of the hashes.")},
        {"elements",
         property_of(m, "elements", "ParameterSketch.elements", "List[int]", elements_impl,
                     "Elements per block, each tensor counted once.")},
        {"__repr__",
         make_function(
                 m, describe("__repr__", "ParameterSketch.__repr__", params_of<kSelfOnlyParams>(), "str", repr_impl))},
    };
    return make_class(m, cls);
}

}  // namespace velmar::llm
