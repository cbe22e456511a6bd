// The public face of the training history: the rows of one step and the
// norm history, for callers that must not reach into the private hooks and
// attributes (the watch layer saves, restores and rolls the history back).
#include <cmath>

#include "llm.hpp"

namespace velmar::llm {
namespace {

// Each public method is a FunctionSpec that ties a parameter table to an _impl function, which
// reads its arguments from an array indexed by the enum that goes with the table. The training
// methods hand their arguments to the underscore hooks on self, while the history methods read and
// write the two norm attributes directly. A history from norm_history can be given back to
// set_norm_history, None included, as long as its maps still name the tracked modules and hold
// finite norms >= 0.
enum RowArg { kRowSelf, kRowLogits, kRowLoss, kRowArgCount };
constexpr ParamRow kRowParams[kRowArgCount] = {
    {kRowSelf, "self"}, {kRowLogits, "logits", "torch.Tensor"}, {kRowLoss, "loss", "torch.Tensor"}};

// Through the hooks, so that a subclass that overrides them is honoured.
Ref training_s_impl(PyObject* const* a, PyObject*) {
    return call_method(a[kRowSelf], "_s_training", a[kRowLogits], a[kRowLoss]);
}

Ref training_z_impl(PyObject* const* a, PyObject*) { return call_method(a[kOnlySelf], "_z_training"); }

enum NormsArg { kNormsSelf, kNormsNorms, kNormsArgCount };
constexpr ParamRow kNormsParams[kNormsArgCount] = {{kNormsSelf, "self"}, {kNormsNorms, "norms", "Sequence[float]"}};

// The norms go to the hook as given: the finite and >= 0 checks of checked_norms cover only a
// history being set.
Ref training_z_from_norms_impl(PyObject* const* a, PyObject*) {
    return call_method(a[kNormsSelf], "_z_from_norms", a[kNormsNorms]);
}

// PySequence_List builds a new list, so a caller may change the result without touching self.
// checked_norms also relies on it being a real list, since it reads it with the PyList macros.
Ref tracked_list(PyObject* self) { return Ref::steal(PySequence_List(getattr(self, "_tracked_names").get())); }

Ref tracked_modules_impl(PyObject* const* a, PyObject*) { return tracked_list(a[kOnlySelf]); }

// Index i here pairs with index i of kHistoryAttrs, so the two arrays must keep the same order.
constexpr const char* kHistoryKeys[2] = {"prev_norms", "ema_norms"};
// The attributes that hold them (literals: attribute names are interned by address).
constexpr const char* kHistoryAttrs[2] = {"_prev_norms", "_ema_norms"};

Ref norm_history_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kOnlySelf];
    Ref out = Ref::steal(PyDict_New());
    for (int i = 0; i < 2; ++i) {
        const char* key = kHistoryKeys[i];
        Ref norms = getattr(self, kHistoryAttrs[i]);
        // One unset map makes the whole history None, even when the other was already copied, so a
        // caller never gets half a history.
        if (norms.get() == Py_None) return none();
        Ref copy = Ref::steal(PyDict_Copy(norms.get()));
        if (PyDict_SetItemString(out.get(), key, copy.get()) < 0) throw PyError();
    }
    return out;
}

// One map of the history as given, checked against the tracked names: a new
// dict of floats, so that nothing the caller keeps is shared.
Ref checked_norms(PyObject* history, const char* key, PyObject* names) {
    Ref given = Ref::borrow(PyDict_GetItemString(history, key));
    if (!PyDict_Check(given.get()))
        raisef(PyExc_TypeError, "history[\"%s\"] must be a dict of module name to norm, got %s", key,
               Py_TYPE(given.get())->tp_name);
    const Py_ssize_t n = PyList_GET_SIZE(names);
    // With distinct tracked names, equal sizes plus the lookups below rule out extra names: for
    // tracked a and b, a map of a and c passes here but fails at b.
    if (PyDict_GET_SIZE(given.get()) != n)
        raisef(PyExc_ValueError, "history[\"%s\"] must name the %zd tracked modules, it names %zd", key, n,
               PyDict_GET_SIZE(given.get()));
    Ref out = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        PyObject* value = PyDict_GetItemWithError(given.get(), name);  // borrowed
        if (value == nullptr) {
            // A null result means either a missing key or a lookup that raised; the latter error
            // is passed on as it is.
            if (PyErr_Occurred()) throw PyError();
            raisef(PyExc_ValueError, "history[\"%s\"] has no norm for the tracked module %R", key, name);
        }
        // The converted number is what gets stored, so an int 3 is kept as 3.0.
        Ref number = Ref::steal(PyNumber_Float(value));
        const double v = to_double(number.get());
        // Zero passes; NaN, infinities and negative numbers are refused.
        if (!(std::isfinite(v) && v >= 0.0))
            raisef(PyExc_ValueError, "history[\"%s\"][%R] is %R: norms are finite and >= 0", key, name, value);
        if (PyDict_SetItem(out.get(), name, number.get()) < 0) throw PyError();
    }
    return out;
}

enum SetArg { kSetSelf, kSetHistory, kSetArgCount };
constexpr ParamRow kSetParams[kSetArgCount] = {{kSetSelf, "self"},
                                               {kSetHistory, "history", "Optional[Dict[str, Dict[str, float]]]"}};

Ref set_norm_history_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kSetSelf];
    PyObject* history = a[kSetHistory];
    // None clears both maps, after which norm_history returns None.
    if (history == Py_None) {
        for (const char* attr : kHistoryAttrs) setattr(self, attr, Py_None);
        return none();
    }
    if (!PyDict_Check(history))
        raisef(PyExc_TypeError, "history must be None or a dict with \"prev_norms\" and \"ema_norms\", got %s",
               Py_TYPE(history)->tp_name);
    // Two entries with both keys found leaves no room for a third: prev_norms beside an unknown
    // key has the right size but fails on ema_norms.
    bool exact = PyDict_GET_SIZE(history) == 2;
    for (const char* key : kHistoryKeys) {
        if (!exact) break;
        PyObject* value = PyDict_GetItemString(history, key);  // borrowed; a str key cannot fail
        exact = value != nullptr;
    }
    if (!exact) raisef(PyExc_ValueError, "history must hold exactly \"prev_norms\" and \"ema_norms\"");
    // Read once, so both maps are checked against the same names.
    Ref names = tracked_list(self);
    // Both maps are checked before either is stored: a bad history changes nothing.
    Ref prev = checked_norms(history, kHistoryKeys[0], names.get());
    Ref ema = checked_norms(history, kHistoryKeys[1], names.get());
    setattr(self, kHistoryAttrs[0], prev);
    setattr(self, kHistoryAttrs[1], ema);
    return none();
}

}  // namespace

FunctionSpec training_s_spec() {
    return describe("training_s", "LLMExtractor.training_s", params_of<kRowParams>(), "np.ndarray", training_s_impl,
                    kTrainingSDoc);
}

FunctionSpec training_z_spec() {
    return describe("training_z", "LLMExtractor.training_z", params_of<kSelfOnlyParams>(), "np.ndarray",
                    training_z_impl, kTrainingZDoc);
}

FunctionSpec training_z_from_norms_spec() {
    return describe("training_z_from_norms", "LLMExtractor.training_z_from_norms", params_of<kNormsParams>(),
                    "np.ndarray", training_z_from_norms_impl, kTrainingZFromNormsDoc);
}

FunctionSpec tracked_modules_spec() {
    return describe("tracked_modules", "LLMExtractor.tracked_modules", params_of<kSelfOnlyParams>(), "List[str]",
                    tracked_modules_impl, kTrackedModulesDoc);
}

// The Optional return covers the None given while either map is unset.
FunctionSpec norm_history_spec() {
    return describe("norm_history", "LLMExtractor.norm_history", params_of<kSelfOnlyParams>(),
                    "Optional[Dict[str, Dict[str, float]]]", norm_history_impl, kNormHistoryDoc);
}

FunctionSpec set_norm_history_spec() {
    return describe("set_norm_history", "LLMExtractor.set_norm_history", params_of<kSetParams>(), "None",
                    set_norm_history_impl, kSetNormHistoryDoc);
}

}  // namespace velmar::llm
