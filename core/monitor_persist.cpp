// BlockwiseAssociationMonitor.to_dict / from_dict: the saved-monitor
// dictionary ("blockwise_association_monitor_v1").
#include "pairwatch.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace velmar::pairwatch {
namespace {

void put(PyObject* d, const char* key, const Ref& value) {
    if (PyDict_SetItemString(d, key, value.get()) < 0) throw PyError();
}

Ref as_int(PyObject* v) { return Ref::steal(PyNumber_Long(v)); }
Ref as_float(PyObject* v) { return Ref::steal(PyNumber_Float(v)); }

// A setting as to_dict writes it: tuples as lists, numbers as int or float.
Ref saved_setting(const Setting& st, PyObject* value) {
    switch (st.conversion) {
        case Conversion::Tuple:
        case Conversion::TupleOrNone: return Ref::steal(PySequence_List(value));
        case Conversion::Int: return as_int(value);
        case Conversion::Float: return as_float(value);
        case Conversion::Str: return Ref::steal(PyObject_Str(value));
    }
    raise(PyExc_SystemError, "unknown conversion");
}

// A saved setting as from_dict reads it back; a missing one takes the
// constructor's default, except the layout: a dict without one restores the
// empty layout, as saved monitors always have.
Ref restored_setting(const Setting& st, PyObject* saved) {
    Ref value = saved != nullptr                       ? Ref::borrow(saved)
            : st.conversion == Conversion::TupleOrNone ? Ref::steal(PyTuple_New(0))
                                                       : st.make_default();
    switch (st.conversion) {
        case Conversion::Tuple:
        case Conversion::TupleOrNone: return Ref::steal(PySequence_Tuple(value.get()));
        case Conversion::Int: return as_int(value.get());
        case Conversion::Float: return as_float(value.get());
        case Conversion::Str: return Ref::steal(PyObject_Str(value.get()));
    }
    raise(PyExc_SystemError, "unknown conversion");
}

// [x.tolist() for x in items]
Ref tolists(PyObject* items) {
    Ref out = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(items));
    while (Ref x = Ref::steal_or_null(PyIter_Next(it.get())))
        if (PyList_Append(out.get(), call_method(x, "tolist").get()) < 0) throw PyError();
    if (PyErr_Occurred()) throw PyError();
    return out;
}

enum FromDictArg { kFromDictD, kFromDictArgCount };
constexpr ParamRow kFromDictParams[kFromDictArgCount] = {{kFromDictD, "d", "Dict[str, Any]"}};

Ref to_dict(PyObject* const* a, PyObject*) {
    PyObject* self = a[kOnlySelf];
    Ref model = getattr(self, "_model");
    if (model.is_none() || getattr(self, "tau").is_none() || getattr(self, "inv_cov").is_none())
        raise(PyExc_RuntimeError, "Detector not fit");

    Ref d = Ref::steal(PyDict_New());
    PyObject* out = d.get();
    put(out, "type", str("blockwise_association_monitor_v1"));
    // the settings up to the device, in the constructor's order; a restored
    // monitor starts on the CPU, and the layout is saved with the learned state
    for (int arg = kHiddenArg; arg < kDeviceArg; arg++) {
        const Setting& st = setting(InitArg(arg));
        put(out, st.name, saved_setting(st, getattr(self, st.name).get()));
    }
    put(out, setting(kDeviceArg).name, str("cpu"));
    put(out, "tau", as_float(getattr(self, "tau").get()));
    for (const char* key : {"s_dim", "z_dim", "input_dim"}) put(out, key, as_int(getattr(self, key).get()));
    Ref sizes = getattr(self, "block_sizes");
    put(out, "block_sizes",
        !sizes.is_none() && truthy(sizes.get()) ? Ref::steal(PySequence_List(sizes.get())) : Ref::steal(PyList_New(0)));
    put(out, "s_engineer", call_method(getattr(self, "s_engineer"), "to_dict"));
    put(out, "z_means", tolists(getattr(self, "z_means").get()));
    put(out, "z_scales", tolists(getattr(self, "z_scales").get()));
    put(out, "inv_cov", call_method(getattr(self, "inv_cov"), "tolist"));

    Ref state = Ref::steal(PyDict_New());
    Ref items = Ref::steal(PyObject_GetIter(call_method(call_method(model, "state_dict"), "items").get()));
    while (Ref kv = Ref::steal_or_null(PyIter_Next(items.get()))) {
        Ref name = Ref::steal(PySequence_GetItem(kv.get(), 0));
        Ref tensor = Ref::steal(PySequence_GetItem(kv.get(), 1));
        Ref values = call_method(call_method(call_method(call_method(tensor, "detach"), "cpu"), "numpy"), "tolist");
        if (PyDict_SetItem(state.get(), name.get(), values.get()) < 0) throw PyError();
    }
    if (PyErr_Occurred()) throw PyError();
    put(out, "state_dict", state);
    return d;
}

// d[key], KeyError naming the key when absent
PyObject* required(PyObject* d, const char* key) {
    PyObject* v = dict_item(d, key);
    if (v == nullptr) {
        PyErr_SetObject(PyExc_KeyError, intern(key));
        throw PyError();
    }
    return v;
}

// A saved value that is not a finite number would score every row as NaN
// (np.asarray turns None into NaN): refuse it here.
void require_finite(PyObject* array, const char* key, long long ndim, bool positive) {
    if (ndim_of(array) != ndim)
        raisef(PyExc_ValueError, "saved monitor has a malformed \"%s\": expected %s of numbers", key,
               ndim == 1 ? "one list per block" : "a list of rows");
    Ref ok = call_method(call(getattr(globals().np, "isfinite"), array), "all");
    bool good = truthy(ok.get());
    if (good && positive) {
        Ref above = Ref::steal(PyObject_RichCompare(array, ops().c_zero.get(), Py_GT));
        good = truthy(call_method(above, "all").get());
    }
    if (!good)
        raisef(PyExc_ValueError, "saved monitor has a malformed \"%s\": every value must be a finite number%s", key,
               positive ? " above 0" : "");
}

// [np.asarray(m, dtype=np.float32) for m in value]
Ref float32_arrays(PyObject* value, const char* key, bool positive) {
    Ref out = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(value));
    while (Ref m = Ref::steal_or_null(PyIter_Next(it.get()))) {
        std::string what = "\"" + std::string(key) + "\"[" + std::to_string(PyList_GET_SIZE(out.get())) + "]";
        saved_shape(m.get(), 1, what.c_str());
        Ref arr = as_float32(m.get());
        require_finite(arr.get(), key, 1, positive);
        if (PyList_Append(out.get(), arr.get()) < 0) throw PyError();
    }
    if (PyErr_Occurred()) throw PyError();
    return out;
}

// The float32 value torch.tensor stores for a Python float: rounded to
// nearest, overflowing to infinity (without the undefined out-of-range cast).
float to_float32(double v) {
    if (std::isfinite(v) && std::fabs(v) > (double)FLT_MAX) {
        const double halfway = 3.4028235677973366e38;  // FLT_MAX + half an ulp: ties go to infinity
        return std::copysign(std::fabs(v) < halfway ? FLT_MAX : INFINITY, v);
    }
    return (float)v;
}

// A float stored as float32 when it stays finite.
bool push_finite(PyObject* x, std::vector<float>& out) {
    if (!PyFloat_CheckExact(x)) return false;
    const float v = to_float32(PyFloat_AS_DOUBLE(x));
    out.push_back(v);
    return std::isfinite(v);
}

// The floats of a list of floats, or of a list of equally long such lists,
// all finite.
bool fill_floats(PyObject* list, std::vector<Py_ssize_t>& shape, std::vector<float>& out) {
    const Py_ssize_t rows = PyList_GET_SIZE(list);
    if (rows == 0) return false;
    PyObject* first = PyList_GET_ITEM(list, 0);
    shape = {rows};
    if (!PyList_CheckExact(first)) {
        for (Py_ssize_t i = 0; i < rows; i++)
            if (!push_finite(PyList_GET_ITEM(list, i), out)) return false;
        return true;
    }
    const Py_ssize_t cols = PyList_GET_SIZE(first);
    if (cols == 0) return false;
    shape.push_back(cols);
    for (Py_ssize_t i = 0; i < rows; i++) {
        PyObject* row = PyList_GET_ITEM(list, i);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != cols) return false;
        for (Py_ssize_t j = 0; j < cols; j++)
            if (!push_finite(PyList_GET_ITEM(row, j), out)) return false;
    }
    return true;
}

constexpr const char* kNotAsAsked =
        "numpy.empty did not return a writable contiguous float32 array of the requested shape";

// torch.tensor(value, dtype=torch.float32) for the common form, one or two
// levels of lists of finite floats, filled natively; NULL for any other form
// (torch.tensor then decides, and raises its own errors).
Ref float32_tensor(PyObject* value) {
    if (!PyList_CheckExact(value)) return nullptr;
    std::vector<Py_ssize_t> shape;
    std::vector<float> data;
    if (!fill_floats(value, shape, data)) return nullptr;
    Ref dims = Ref::steal(PyTuple_New((Py_ssize_t)shape.size()));
    for (size_t i = 0; i < shape.size(); i++) PyTuple_SET_ITEM(dims.get(), (Py_ssize_t)i, integer(shape[i]).release());
    Ref array = call(getattr(globals().np, "empty"), dims, globals().float32);
    // whatever numpy.empty stands for now, write only into what it handed back as asked
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        raise(PyExc_RuntimeError, kNotAsAsked);
    }
    bool fits = view.itemsize == (Py_ssize_t)sizeof(float) && view.format != nullptr &&
            std::strcmp(view.format, "f") == 0 && view.ndim == (int)shape.size() &&
            view.len == (Py_ssize_t)(data.size() * sizeof(float));
    for (int i = 0; fits && i < view.ndim; i++) fits = view.shape[i] == shape[(size_t)i];
    if (fits) std::memcpy(view.buf, data.data(), data.size() * sizeof(float));
    PyBuffer_Release(&view);
    if (!fits) raise(PyExc_RuntimeError, kNotAsAsked);
    return call(ops().from_numpy, array);
}

// load_state_dict(state, strict=True) on a freshly built network: the
// parameters are copied in place when names and shapes match exactly;
// otherwise the library's own load runs and raises its error.
void load_strict(PyObject* model, PyObject* params, PyObject* state) {
    bool exact = PyDict_Size(state) == PyObject_Length(params);
    if (PyErr_Occurred()) throw PyError();
    Py_ssize_t pos = 0;
    PyObject *name, *tensor;
    while (exact && PyDict_Next(state, &pos, &name, &tensor)) {
        Ref target = Ref::steal(PyObject_GetItem(params, name));
        int same = PyObject_RichCompareBool(getattr(target, "shape").get(), getattr(tensor, "shape").get(), Py_EQ);
        if (same < 0) throw PyError();
        exact = same == 1;
    }
    if (!exact) {
        call_kw(getattr(model, "load_state_dict"), {state}, {{"strict", Py_True}});
        return;
    }
    NoGrad no_grad;
    pos = 0;
    while (PyDict_Next(state, &pos, &name, &tensor)) {
        Ref target = Ref::steal(PyObject_GetItem(params, name));
        call_method(target, "copy_", tensor);
    }
}

Ref from_dict(PyObject* const* a, PyObject*) {
    PyObject* d = require_dict(a[kFromDictD], arg_name<kFromDictParams>(kFromDictD));
    TorchOps& o = ops();

    // a fresh monitor from the hyper-parameters
    Ref settings = Ref::steal(PyDict_New());
    for (const Setting& st : kSettings) put(settings.get(), st.name, restored_setting(st, dict_item(d, st.name)));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref monitor = Ref::steal(PyObject_Call(globals().monitor_cls.get(), no_args.get(), settings.get()));
    PyObject* m = monitor.get();

    // learned state
    // a threshold that is not a finite number flags no row (NaN) or none that can occur (inf)
    Ref tau = as_float(required(d, "tau"));
    if (!std::isfinite(PyFloat_AS_DOUBLE(tau.get())))
        raisef(PyExc_ValueError, "saved monitor has a malformed \"tau\": it must be a finite number");
    setattr(m, "tau", tau);
    for (const char* key : {"s_dim", "z_dim", "input_dim"}) setattr(m, key, as_int(required(d, key)));
    setattr(m, "s_engineer", call_method(globals().engineer_cls, "from_dict", required(d, "s_engineer")));
    setattr(m, "z_means", float32_arrays(required(d, "z_means"), "z_means", false));
    setattr(m, "z_scales", float32_arrays(required(d, "z_scales"), "z_scales", true));
    PyObject* inv_cov = dict_item(d, "inv_cov");
    if (inv_cov == nullptr || inv_cov == Py_None) {
        setattr(m, "inv_cov", Py_None);
    } else {
        saved_shape(inv_cov, 2, "\"inv_cov\"");
        Ref matrix = call_kw(o.asarray, {inv_cov}, {{"dtype", o.float64}});
        require_finite(matrix.get(), "inv_cov", 2, false);
        setattr(m, "inv_cov", matrix);
    }

    // every size the dictionary declares, against what it holds, before any is allocated
    std::vector<std::pair<Ref, Ref>> saved = checked_state_items(m, required(d, "state_dict"));
    check_statistics(m);

    // the network, rebuilt from the monitor's attributes
    Ref sizes = getattr(m, "block_sizes");
    Ref built = call_kw(globals().block_predictor_cls, {},
                        {{"input_dim", getattr(m, "input_dim")},
                         {"hidden", getattr(m, "hidden")},
                         {"context_dim", getattr(m, "context_dim")},
                         {"block_sizes", truthy(sizes.get()) ? sizes : Ref::steal(PyTuple_New(0))},
                         {"dropout", getattr(m, "dropout")}});
    // a network built on the CPU is already where a CPU monitor wants it
    Ref target_device = getattr(m, "_torch_device");
    Ref& default_device = globals().get_default_device;
    if (!default_device) default_device = getattr(globals().torch, "get_default_device");
    bool already_there = PyObject_RichCompareBool(call(default_device).get(), target_device.get(), Py_EQ) == 1 &&
            PyObject_RichCompareBool(target_device.get(), globals().cpu_device.get(), Py_EQ) == 1;
    if (PyErr_Occurred()) throw PyError();
    Ref model = already_there ? built : call_method(built, "to", target_device);

    // the saved parameters, typed like the rebuilt ones
    Ref params = call_method(model, "state_dict");
    Ref state = Ref::steal(PyDict_New());
    for (const auto& [name, value] : saved) {
        Ref target = Ref::steal(PyObject_GetItem(params.get(), name.get()));  // KeyError naming it
        Ref dtype = getattr(target, "dtype");
        Ref tensor = dtype.get() == o.float32_dtype.get() ? float32_tensor(value.get()) : Ref();
        // a weight that is not a finite number would score every row as NaN, which no threshold
        // flags (the native conversion takes finite values only)
        if (!tensor) {
            tensor = call_kw(o.tensor, {value.get()}, {{"dtype", dtype}});
            if (!truthy(call_method(call(getattr(globals().torch, "isfinite"), tensor), "all").get()))
                raisef(PyExc_ValueError,
                       "saved monitor has a malformed \"state_dict\" entry \"%s\": every value must be a finite number",
                       PyUnicode_AsUTF8(name.get()));
        }
        // [] holds a weight of no rows whatever its inputs: give it the network's shape
        if (to_longlong(call_method(tensor, "numel").get()) == 0 &&
            to_longlong(call_method(target, "numel").get()) == 0)
            tensor = call_method(tensor, "reshape", getattr(target, "shape"));
        if (PyDict_SetItem(state.get(), name.get(), tensor.get()) < 0) throw PyError();
    }

    // strict load, evaluation mode, attach
    load_strict(model.get(), params.get(), state.get());
    call_method(model, "eval");
    setattr(m, "_model", model);
    return monitor;
}

}  // namespace

FunctionSpec to_dict_spec() {
    return describe("to_dict", "BlockwiseAssociationMonitor.to_dict", params_of<kSelfOnlyParams>(), "Dict[str, Any]",
                    to_dict, kToDictDoc);
}

FunctionSpec from_dict_spec() {
    return describe("from_dict", "BlockwiseAssociationMonitor.from_dict", params_of<kFromDictParams>(),
                    "'BlockwiseAssociationMonitor'", from_dict, kFromDictDoc);
}

}  // namespace velmar::pairwatch
