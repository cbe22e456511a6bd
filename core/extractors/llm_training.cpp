// Training signatures: S_train from the loss and the logits, Z_train from
// how the weight norms of the tracked modules moved since the last call.
#include <cmath>
#include <vector>

#include "llm.hpp"

namespace velmar::llm {
namespace {

// Weight of the old value in the moving average of each module's norm: about
// the last ten steps count.
constexpr double kEmaDecay = 0.9;
// Keeps the cosine finite when the deltas or the averages are all zero.
constexpr double kCosineEps = 1e-8;

Ref loss_value(PyObject* loss) {
    Ref cpu = call_method(call_method(loss, "detach"), "cpu");
    return Ref::steal(PyNumber_Float(cpu.get()));
}

Ref s_vector(double loss_val, const std::array<double, 5>& stats) {
    const double values[6] = {loss_val, stats[0], stats[1], stats[2], stats[3], stats[4]};
    return float32_array(values, 6);
}

// extract_training and _s_training take the same arguments.
enum TrainingArg { kTrainingSelf, kTrainingLogits, kTrainingLoss, kTrainingArgCount };
constexpr ParamRow kTrainingParams[kTrainingArgCount] = {
    {kTrainingSelf, "self"}, {kTrainingLogits, "logits"}, {kTrainingLoss, "loss"}};

Ref s_training_impl(PyObject* const* a, PyObject*) {
    const double loss_val = to_double(loss_value(a[kTrainingLoss]).get());
    return s_vector(loss_val, tensor_logit_stats(a[kTrainingLogits]));
}

// mapping.get(key, 0.0) as a double.
double get_or_zero(PyObject* mapping, PyObject* key) {
    return to_double(call_method(mapping, "get", key, floating(0.0)).get());
}

Ref copy_dict(PyObject* d) { return Ref::steal(PyDict_Copy(d)); }

// The tracked names, and for each the parameter list of that child (null
// for a missing child or one without parameters).
struct Tracked {
    Ref names;
    std::vector<Ref> params;
};

// A sharded parameter's local part (see _model_utils.local_tensor): reading
// a DTensor through torch ops would gather it from every rank, a collective
// that hangs when one rank calls alone.
Ref local_parameters(Ref params) {
    PyObject* tensor = globals().tensor_type.get();
    PyObject* parameter = globals().parameter_type.get();
    const Py_ssize_t n = PyList_GET_SIZE(params.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(params.get(), i);
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(p));
        if (type == tensor || type == parameter) continue;
        Ref local = call(globals().local_tensor, p);
        if (PyList_SetItem(params.get(), i, local.release()) < 0) throw PyError();
    }
    return params;
}

Tracked tracked_parameters(PyObject* self) {
    Ref model = call(globals().unwrap_model, getattr(self, "_model"));
    Ref named_children = Ref::steal(PyDict_New());
    {
        Ref pairs = Ref::steal(PyObject_GetIter(call_method(model, "named_children").get()));
        while (Ref pair = Ref::steal_or_null(PyIter_Next(pairs.get()))) {
            Ref key = Ref::steal(PySequence_GetItem(pair.get(), 0));
            Ref child = Ref::steal(PySequence_GetItem(pair.get(), 1));
            if (PyDict_SetItem(named_children.get(), key.get(), child.get()) < 0) throw PyError();
        }
        if (PyErr_Occurred()) throw PyError();
    }
    Tracked t;
    t.names = Ref::steal(PySequence_List(getattr(self, "_tracked_names").get()));
    const Py_ssize_t n = PyList_GET_SIZE(t.names.get());
    t.params.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(t.names.get(), i);
        PyObject* child = PyDict_GetItemWithError(named_children.get(), name);
        if (child == nullptr && PyErr_Occurred()) throw PyError();
        if (child == nullptr || child == Py_None) continue;
        Ref params = local_parameters(Ref::steal(PySequence_List(call_method(child, "parameters").get())));
        if (PyList_GET_SIZE(params.get()) > 0) t.params[static_cast<std::size_t>(i)] = params;
    }
    return t;
}

std::vector<double> norms_of(const Tracked& t) {
    std::vector<double> norms(t.params.size(), 0.0);
    for (std::size_t i = 0; i < t.params.size(); ++i)
        if (t.params[i]) norms[i] = parameter_norm(t.params[i].get());
    return norms;
}

// Z_train from the current norms, advancing the history.
Ref advance_history(PyObject* self, const Tracked& t, const std::vector<double>& norms) {
    PyObject* names = t.names.get();
    const Py_ssize_t n_layers = PyList_GET_SIZE(names);
    Ref curr = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < n_layers; ++i)
        if (PyDict_SetItem(curr.get(), PyList_GET_ITEM(names, i), floating(norms[static_cast<std::size_t>(i)]).get()) <
            0)
            throw PyError();

    std::vector<double> out(static_cast<std::size_t>(n_layers * 2 + 2), 0.0);
    Ref prev = getattr(self, "_prev_norms");
    if (prev.is_none()) {
        setattr(self, "_prev_norms", copy_dict(curr.get()));
        setattr(self, "_ema_norms", copy_dict(curr.get()));
        return float32_array(out.data(), out.size());
    }
    Ref ema = getattr(self, "_ema_norms");
    // Deltas and moving averages as float32, as they enter the vector; the
    // delta norm and cosine are taken from those rounded values.
    double delta_sq = 0.0, ema_sq = 0.0, dot = 0.0;
    for (Py_ssize_t i = 0; i < n_layers; ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        const std::size_t k = static_cast<std::size_t>(i);
        const double delta = static_cast<float>(norms[k] - get_or_zero(prev.get(), name));
        const double avg = static_cast<float>(get_or_zero(ema.get(), name));
        out[k] = delta;
        out[k + static_cast<std::size_t>(n_layers)] = avg;
        delta_sq += delta * delta;
        ema_sq += avg * avg;
        dot += delta * avg;
    }
    const double total_l2 = std::sqrt(delta_sq);
    out[static_cast<std::size_t>(2 * n_layers)] = total_l2;
    out[static_cast<std::size_t>(2 * n_layers + 1)] = dot / (total_l2 * std::sqrt(ema_sq) + kCosineEps);

    // The moving averages advance from the old dict before it is replaced.
    Ref next_ema = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < n_layers; ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        const double old = get_or_zero(ema.get(), name);
        const double kept = kEmaDecay * old;
        const double added = (1.0 - kEmaDecay) * norms[static_cast<std::size_t>(i)];
        if (PyDict_SetItem(next_ema.get(), name, floating(kept + added).get()) < 0) throw PyError();
    }
    setattr(self, "_prev_norms", copy_dict(curr.get()));
    setattr(self, "_ema_norms", next_ema);
    return float32_array(out.data(), out.size());
}

Ref z_training_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kOnlySelf];
    const Tracked t = tracked_parameters(self);
    return advance_history(self, t, norms_of(t));
}

// Z_train from norms the caller gathered (a sharded model's, summed over
// its ranks), advancing the history as _z_training does.
enum FromNormsArg { kFromNormsSelf, kFromNormsNorms, kFromNormsArgCount };
constexpr ParamRow kFromNormsParams[kFromNormsArgCount] = {{kFromNormsSelf, "self"}, {kFromNormsNorms, "norms"}};

Ref z_from_norms_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kFromNormsSelf];
    Tracked t;
    t.names = Ref::steal(PySequence_List(getattr(self, "_tracked_names").get()));
    const Py_ssize_t n = PyList_GET_SIZE(t.names.get());
    Ref given = Ref::steal(PySequence_Fast(a[kFromNormsNorms], "norms must be a sequence of numbers"));
    if (PySequence_Fast_GET_SIZE(given.get()) != n)
        raisef(PyExc_ValueError, "norms must hold one value per tracked module (%zd), got %zd", n,
               PySequence_Fast_GET_SIZE(given.get()));
    std::vector<double> norms(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double v = to_double(PySequence_Fast_GET_ITEM(given.get(), i));
        if (!(std::isfinite(v) && v >= 0.0))
            raisef(PyExc_ValueError, "norm %zd is %g: norms are finite and >= 0", i, v);
        norms[static_cast<std::size_t>(i)] = v;
    }
    return advance_history(self, t, norms);
}

// self.<name> is this class's own method, not an override.
bool own_method(PyObject* self, const char* name) {
    PyObject* cls = PyDict_GetItemWithError(globals().module_dict.get(), intern("LLMExtractor"));
    if (cls == nullptr) {
        if (PyErr_Occurred()) throw PyError();
        return false;
    }
    Ref mine = getattr(cls, name);
    Ref bound = getattr(self, name);
    return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == mine.get() &&
            PyMethod_GET_SELF(bound.get()) == self;
}

Ref extract_training_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kTrainingSelf];
    PyObject* logits = a[kTrainingLogits];
    PyObject* loss = a[kTrainingLoss];
    // The logits cost arithmetic, the weights memory traffic: when both
    // methods are ours and the kernels read everything in place, one
    // parallel pass does both, with the same results, in the same order of
    // failures (the loss first; the statistics of such logits cannot fail).
    if (own_method(self, "_s_training") && own_method(self, "_z_training")) {
        const double loss_val = to_double(loss_value(loss).get());
        std::optional<LogitView> view = logit_view(logits);
        if (view) {
            const Tracked t = tracked_parameters(self);
            // Gathering the parameters ran Python code, which may have moved
            // the logits' memory: then their view is taken again.
            if (!view_still_holds(view->view)) view = logit_view(logits);
            std::vector<PyObject*> lists;
            for (const Ref& p : t.params) lists.push_back(p.get());
            std::array<double, 5> stats{};
            std::vector<double> norms;
            if (view && logit_stats_and_norms(*view, lists, stats, norms)) {
                Ref s = s_vector(loss_val, stats);
                Ref z = advance_history(self, t, norms);
                return make_tuple({s.get(), z.get()});
            }
            Ref s = s_vector(loss_val, tensor_logit_stats(logits, view));
            Ref z = advance_history(self, t, norms_of(t));
            return make_tuple({s.get(), z.get()});
        }
    }
    Ref s = call_method(self, "_s_training", logits, loss);
    Ref z = call_method(self, "_z_training");
    return make_tuple({s.get(), z.get()});
}

}  // namespace

FunctionSpec extract_training_spec() {
    return describe("extract_training", "LLMExtractor.extract_training", params_of<kTrainingParams>(),
                    "tuple[np.ndarray, np.ndarray]", extract_training_impl, kExtractTrainingDoc);
}

FunctionSpec s_training_spec() {
    return describe("_s_training", "LLMExtractor._s_training", params_of<kTrainingParams>(), "np.ndarray",
                    s_training_impl);
}

FunctionSpec z_from_norms_spec() {
    return describe("_z_from_norms", "LLMExtractor._z_from_norms", params_of<kFromNormsParams>(), "np.ndarray",
                    z_from_norms_impl);
}

FunctionSpec z_training_spec() {
    return describe("_z_training", "LLMExtractor._z_training", params_of<kSelfOnlyParams>(), "np.ndarray",
                    z_training_impl);
}

}  // namespace velmar::llm
