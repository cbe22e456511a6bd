// Monitor construction, device resolution and the block layout of Z.
#include "pairwatch.hpp"

namespace velmar::pairwatch {
namespace {

// ---- _default_block_sizes ----

Ref sizes_tuple(std::initializer_list<long long> sizes) {
    // PyTuple_SET_ITEM takes over the reference it is given, so release() hands each new integer
    // to the tuple. Without it the Ref would drop the same reference a second time.
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)sizes.size()));
    Py_ssize_t i = 0;
    for (long long s : sizes) PyTuple_SET_ITEM(t.get(), i++, integer(s).release());
    return t;
}

// The enumerators index both the argument array and the parameter table, and the trailing count
// sizes the table. Rows must therefore stay in enumerator order.
enum DefaultBlockSizesArg { kZDimArg, kDefaultBlockSizesArgCount };
constexpr ParamRow kDefaultBlockSizesParams[kDefaultBlockSizesArgCount] = {{kZDimArg, "z_dim", "int"}};

// Adapts the argument-array calling form to default_block_sizes, which takes the single value and
// can also be called directly from C++.
Ref default_block_sizes_impl(PyObject* const* a, PyObject*) { return default_block_sizes(a[kZDimArg]); }

}  // namespace

// ---- __init__ ----

namespace {
Ref default_hidden() { return make_tuple({integer(64).get(), integer(64).get()}); }
}  // namespace

// One row drives three things: the __init__ signature built in monitor_init_spec, the check in
// checked, and the attribute name stored by monitor_init. Defaults are functions because a Python
// object cannot be built in a constexpr table.
constexpr Setting kSettings[kSettingCount] = {
    {kHiddenArg, "hidden", "Tuple[int, ...]", Conversion::Tuple, default_hidden},
    {kContextDimArg, "context_dim", "int", Conversion::Int, [] { return integer(32); }},
    {kEpochsArg, "epochs", "int", Conversion::Int, [] { return integer(120); }},
    {kBatchSizeArg, "batch_size", "int", Conversion::Int, [] { return integer(64); }},
    {kLrArg, "lr", "float", Conversion::Float, [] { return floating(0.001); }},
    {kWeightDecayArg, "weight_decay", "float", Conversion::Float, [] { return floating(0.0001); }},
    {kDropoutArg, "dropout", "float", Conversion::Float, [] { return floating(0.05); }},
    {kTauQuantileArg, "tau_quantile", "float", Conversion::Float, [] { return floating(0.995); }},
    {kRandomStateArg, "random_state", "int", Conversion::Int, [] { return integer(0); }},
    {kPatienceArg, "patience", "int", Conversion::Int, [] { return integer(20); }},
    {kDeviceArg, "device", "str", Conversion::Str, [] { return str("cpu"); }},
    {kBlockSizesArg, "block_sizes", "Tuple[int, ...] | None", Conversion::TupleOrNone, none},
};

namespace {
// monitor_init collects values by argument number but stores them by row index, so a row out of
// place would put a value under another setting's name. The self argument takes position 0, hence
// i + 1.
constexpr bool settings_in_position_order() {
    for (int i = 0; i < kSettingCount; i++)
        if (kSettings[i].arg != i + 1 || kSettings[i].name == nullptr) return false;
    return true;
}
static_assert(settings_in_position_order(), "setting i must be __init__'s argument i + 1");
}  // namespace

namespace {

// The argument rule of a setting: the value to store, or a TypeError.
Ref checked(const Setting& st, PyObject* value) {
    switch (st.conversion) {
        case Conversion::Tuple: return Ref::borrow(require_tuple(value, st.name));
        case Conversion::TupleOrNone: return Ref::borrow(require_tuple(value, st.name, /*allow_none=*/true));
        case Conversion::Int: return to_int_arg(value, st.name);
        case Conversion::Float: return to_float_arg(value, st.name);
        case Conversion::Str: return Ref::borrow(require_str(value, st.name));
    }
    // Reached only when a row holds a conversion that no case above handles.
    raise(PyExc_SystemError, "unknown conversion");
}

Ref monitor_init(PyObject* const* a, PyObject*) {
    PyObject* self = a[kSelfArg];
    // Every argument rule first: nothing is stored before all have passed.
    std::vector<Ref> values;
    // Argument 1 lands in values[0], which is the value for kSettings[0], and so on.
    for (int arg = kHiddenArg; arg < kInitArgCount; arg++) values.push_back(checked(setting(InitArg(arg)), a[arg]));
    // an exact tuple is its own tuple(): hidden and block_sizes are stored as given
    for (int i = 0; i < kSettingCount; i++) setattr(self, kSettings[i].name, values[(size_t)i]);
    setattr(self, "tau", Py_None);
    setattr(self, "s_dim", Py_None);
    setattr(self, "z_dim", Py_None);
    setattr(self, "input_dim", Py_None);
    setattr(self, "s_engineer", call(globals().engineer_cls));
    // z_means and z_scales run parallel, one entry per block. While they are empty,
    // normalize_blocks fails with an index error at its first block.
    setattr(self, "z_means", Ref::steal(PyList_New(0)));
    setattr(self, "z_scales", Ref::steal(PyList_New(0)));
    setattr(self, "_model", Py_None);
    setattr(self, "inv_cov", Py_None);
    // Looked up on self, so a subclass override takes effect. The raw argument can be passed
    // because checked has already required a str.
    setattr(self, "_torch_device", call_method(self, "_resolve_device", a[kDeviceArg]));
    return none();
}

// ---- devices ----

enum ResolveDeviceArg { kResolveDevice, kResolveDeviceArgCount };
constexpr ParamRow kResolveDeviceParams[kResolveDeviceArgCount] = {{kResolveDevice, "device", "str"}};

enum SetDeviceArg { kSetDeviceSelf, kSetDevice, kSetDeviceArgCount };
constexpr ParamRow kSetDeviceParams[kSetDeviceArgCount] = {{kSetDeviceSelf, "self"}, {kSetDevice, "device", "str"}};

enum NormalizeBlocksArg { kNormalizeSelf, kNormalizeZ, kNormalizeArgCount };
constexpr ParamRow kNormalizeParams[kNormalizeArgCount] = {{kNormalizeSelf, "self"}, {kNormalizeZ, "Z", "np.ndarray"}};

// Falls back to the CPU device for any name that does not start with "cuda", and also for a cuda
// name when torch reports CUDA as unavailable. The parameter table has no self, so the device is
// argument 0.
Ref resolve_device(PyObject* const* a, PyObject*) {
    PyObject* device = require_str(a[kResolveDevice], arg_name<kResolveDeviceParams>(kResolveDevice));
    Ref requested = call_method(call_method(device, "strip"), "lower");
    // Direction -1 asks for a prefix match, so both "cuda" and "cuda:1" qualify.
    if (PyUnicode_Tailmatch(requested.get(), intern("cuda"), 0, PY_SSIZE_T_MAX, -1) == 1) {
        Ref cuda = getattr(globals().torch, "cuda");
        if (truthy(call_method(cuda, "is_available").get())) return call(getattr(globals().torch, "device"), device);
    }
    return globals().cpu_device;
}

Ref set_device(PyObject* const* a, PyObject*) {
    PyObject* self = a[kSetDeviceSelf];
    PyObject* device = require_str(a[kSetDevice], arg_name<kSetDeviceParams>(kSetDevice));
    setattr(self, "device", device);
    Ref resolved = call_method(self, "_resolve_device", device);
    setattr(self, "_torch_device", resolved);
    Ref model = getattr(self, "_model");
    // With no model there is nothing to move; the resolved device stays in _torch_device.
    if (!model.is_none()) setattr(self, "_model", call_method(model, "to", resolved));
    return Ref::borrow(self);
}

// ---- block layout ----

// slots: 0 the monitor, 1 iterator over block_sizes, 2 the running start.
Ref iter_slices_step(LazyGen* gen) {
    // An empty slot 1 marks the first step. block_sizes is therefore read when iteration starts,
    // not when the generator is made.
    if (gen->slots[1] == nullptr) {
        Ref sizes = getattr(gen->slots[0], "block_sizes");
        // Returning null with no Python error set ends the generator, so None yields no slices.
        if (sizes.is_none()) return nullptr;
        gen_set_slot(gen, 1, Ref::steal(PyObject_GetIter(sizes.get())).get());
        gen_set_slot(gen, 2, integer(0).get());
    }
    Ref item = Ref::steal_or_null(PyIter_Next(gen->slots[1]));
    if (!item) {
        // PyIter_Next returns null both at the end and on failure; only the pending error tells
        // them apart.
        if (PyErr_Occurred()) throw PyError();
        return nullptr;
    }
    Ref size = Ref::steal(PyNumber_Long(item.get()));
    Ref end = Ref::steal(PyNumber_Add(gen->slots[2], size.get()));
    // The pair must be built before slot 2 moves on, or its start would equal its end. Sizes (2,
    // 2, 2) give (0, 2), (2, 4), (4, 6).
    Ref pair = make_tuple({gen->slots[2], end.get()});
    gen_set_slot(gen, 2, end.get());
    return pair;
}

Ref iter_slices(PyObject* const* a, PyObject*) {
    return make_generator(iter_slices_step, "_iter_slices", "BlockwiseAssociationMonitor._iter_slices", {a[kOnlySelf]});
}

Ref normalize_blocks_impl(PyObject* const* a, PyObject*) { return normalize_blocks(a[kNormalizeSelf], a[kNormalizeZ]); }

}  // namespace

// Splits z_dim into block sizes that add up to it. From 10 up it uses fives plus any remainder, so
// 12 gives (5, 5, 2); 8 gives (2, 2, 2, 2) and 4 gives (2, 2). Everything else, such as 7, 3 or 0,
// stays one block.
Ref default_block_sizes(PyObject* z_dim_arg) {
    Ref z = to_int_arg(z_dim_arg, "z_dim");
    long long z_dim = to_longlong(z.get());
    // Must come before the even split below, which would turn 6 into (3, 3).
    if (z_dim == 6) return sizes_tuple({2, 2, 2});
    // floor division and remainder, as divmod(z_dim, 5)
    long long base5 = z_dim / 5, rem = z_dim % 5;
    // C++ division truncates toward zero. For -7 it gives -1 and -2, which this corrects to -2 and
    // 3.
    if (rem < 0) {
        rem += 5;
        base5 -= 1;
    }
    if (base5 >= 2) {
        Ref t = Ref::steal(PyTuple_New((Py_ssize_t)(base5 + (rem != 0 ? 1 : 0))));
        for (long long i = 0; i < base5; i++) PyTuple_SET_ITEM(t.get(), i, integer(5).release());
        if (rem != 0) PyTuple_SET_ITEM(t.get(), base5, integer(rem).release());
        return t;
    }
    // Values from 10 up have already returned, so only 8 passes here and only 4 passes the next
    // test.
    if (z_dim % 4 == 0 && z_dim >= 8) return sizes_tuple({z_dim / 4, z_dim / 4, z_dim / 4, z_dim / 4});
    if (z_dim % 2 == 0 && z_dim >= 4) return sizes_tuple({z_dim / 2, z_dim / 2});
    return make_tuple({z.get()});
}

// Cuts Z into column blocks and returns (block - mean) / scale for each as float32, in block
// order. Columns beyond the sum of the sizes are ignored, and block_sizes of None gives an empty
// list.
Ref normalize_blocks(PyObject* self, PyObject* Z) {
    Ref sizes = getattr(self, "block_sizes");
    if (truthy(sizes.get())) {
        // A narrower Z would be broadcast over a whole block: refuse it.
        Ref needed = integer(0);
        Ref it = Ref::steal(PyObject_GetIter(sizes.get()));
        while (Ref item = Ref::steal_or_null(PyIter_Next(it.get()))) {
            Ref size = Ref::steal(PyNumber_Long(item.get()));
            needed = Ref::steal(PyNumber_Add(needed.get(), size.get()));
        }
        // The loop also stops when the iterator fails, so a pending error must be raised before
        // needed is trusted as the full sum.
        if (PyErr_Occurred()) throw PyError();
        Ref shape = getattr(Z, "shape");
        Ref width = Ref::steal(PySequence_GetItem(shape.get(), 1));
        // Slicing past the last column shortens the block instead of failing. With sizes (2, 2, 2)
        // and 5 columns, the last block would have one column, which NumPy would stretch over two
        // means.
        int narrower = PyObject_RichCompareBool(width.get(), needed.get(), Py_LT);
        if (narrower < 0) throw PyError();
        if (narrower) {
            PyErr_Format(PyExc_ValueError, "Z has %S columns; the block layout needs %S", width.get(), needed.get());
            throw PyError();
        }
    }
    Ref out = Ref::steal(PyList_New(0));
    Ref z_means = getattr(self, "z_means");
    Ref z_scales = getattr(self, "z_scales");
    // The pairs come from the same generator that defines the layout, so k counts blocks in the
    // order in which z_means and z_scales are indexed.
    Ref slices = Ref::steal(PyObject_GetIter(call_method(self, "_iter_slices").get()));
    Py_ssize_t k = 0;
    while (Ref pair = Ref::steal_or_null(PyIter_Next(slices.get()))) {
        Ref start = Ref::steal(PySequence_GetItem(pair.get(), 0));
        Ref end = Ref::steal(PySequence_GetItem(pair.get(), 1));
        Ref columns = Ref::steal(PySlice_New(start.get(), end.get(), nullptr));
        Ref all_rows = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
        // Equivalent to Z[:, start:end], with end excluded.
        Ref index = make_tuple({all_rows.get(), columns.get()});
        Ref block = Ref::steal(PyObject_GetItem(Z, index.get()));
        Ref kk = integer(k);
        Ref mean = Ref::steal(PyObject_GetItem(z_means.get(), kk.get()));
        Ref scale = Ref::steal(PyObject_GetItem(z_scales.get(), kk.get()));
        Ref centred = Ref::steal(PyNumber_Subtract(block.get(), mean.get()));
        Ref scaled = Ref::steal(PyNumber_TrueDivide(centred.get(), scale.get()));
        // The cast comes last, so the subtraction and division run in the inputs' own precision.
        Ref converted = call_method(scaled, "astype", globals().float32);
        // PyList_Append takes its own reference, unlike PyTuple_SET_ITEM, so converted keeps and
        // later drops its own.
        if (PyList_Append(out.get(), converted.get()) < 0) throw PyError();
        k++;
    }
    if (PyErr_Occurred()) throw PyError();
    return out;
}

FunctionSpec default_block_sizes_spec() {
    return describe("_default_block_sizes", nullptr, params_of<kDefaultBlockSizesParams>(), "Tuple[int, ...]",
                    default_block_sizes_impl);
}

FunctionSpec monitor_init_spec() {
    std::vector<Param> params = {{"self"}};
    // Adding rows in table order after self keeps each parameter at the position its InitArg value
    // names. The defaults are created here, when the spec is built.
    for (const Setting& st : kSettings) params.push_back({st.name, st.annotation, st.make_default()});
    return describe("__init__", "BlockwiseAssociationMonitor.__init__", std::move(params), nullptr, monitor_init);
}

FunctionSpec resolve_device_spec() {
    return describe("_resolve_device", "BlockwiseAssociationMonitor._resolve_device", params_of<kResolveDeviceParams>(),
                    "torch.device", resolve_device);
}

FunctionSpec set_device_spec() {
    return describe("set_device", "BlockwiseAssociationMonitor.set_device", params_of<kSetDeviceParams>(),
                    "'BlockwiseAssociationMonitor'", set_device, kSetDeviceDoc);
}

FunctionSpec iter_slices_spec() {
    return describe("_iter_slices", "BlockwiseAssociationMonitor._iter_slices", params_of<kSelfOnlyParams>(),
                    "Iterable[tuple[int, int]]", iter_slices);
}

// Registers the argument-array wrapper; C++ callers can use normalize_blocks with the monitor and
// Z directly.
FunctionSpec normalize_blocks_spec() {
    return describe("_normalize_blocks", "BlockwiseAssociationMonitor._normalize_blocks", params_of<kNormalizeParams>(),
                    "list[np.ndarray]", normalize_blocks_impl);
}

}  // namespace velmar::pairwatch
