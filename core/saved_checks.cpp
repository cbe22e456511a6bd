// Checks of a saved-monitor dictionary that run before from_dict allocates
// anything sized by it: the depth of every saved array, the saved
// parameters against the sizes the dictionary declares, and the block
// statistics against the block layout.
#include "pairwatch.hpp"

#include <string>

namespace velmar::pairwatch {
namespace {

// Compares a saved monitor's contents with the sizes it declares and raises an error naming the
// mismatch. For the network, expected_parameters turns the monitor's attributes into a list of
// parameter names and shapes, and checked_state_items matches the saved entries against it,
// measuring each with saved_shape. For the block statistics, check_statistics compares array
// extents with block_sizes and their sum. A declared size that is not a usable int does not fail
// here: declared_size reports it as unknown and the comparisons that depend on it are skipped.
std::string shape_text(const std::vector<long long>& dims) {
    std::string s = "(";
    for (size_t i = 0; i < dims.size(); i++) s += (i ? ", " : "") + std::to_string(dims[i]);
    // One dimension prints as Python writes a one-element tuple: {3} gives (3,) and {3, 4} gives
    // (3, 4).
    return s + (dims.size() == 1 ? ",)" : ")");
}

// A declared size as an int; false when it is not one (the library then
// raises its own error when the network is built, before allocating).
bool declared_size(PyObject* value, long long& out) {
    // Accepts ints and objects with __index__, so True counts as 1, while 4.0 and "4" raise
    // TypeError.
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) {
        // Only TypeError means "not an int"; an error of another kind raised inside __index__ goes
        // on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError();
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is also a valid value, so the error indicator decides. An int too large for long long
    // sets no error: it leaves out at -1 and makes the result false.
    if (out == -1 && PyErr_Occurred()) throw PyError();
    return overflow == 0;
}

// One parameter the rebuilt network will have. With known false its name is still required, but
// its shape is not compared.
struct Expected {
    std::string name;
    std::vector<long long> dims;
    std::string sizes;  // the declared sizes the shape comes from
    bool known = true;
};

// A declared size with the label that error messages show for it; value has meaning only when
// known is true.
struct Size {
    long long value = 0;
    bool known = false;
    std::string label;
};

Size size_of(PyObject* value, std::string label) {
    Size s;
    s.known = declared_size(value, s.value);
    s.label = std::move(label);
    return s;
}

// Adds the two parameters of a linear layer, whose weight is stored as (outputs, inputs). With
// input_dim=6 and hidden[0]=4 the weight is (4, 6) and the bias (4,). The bias depends on units
// alone, so it can be checked even when the input size is unknown.
void add_linear(std::vector<Expected>& out, const std::string& prefix, const Size& in, const Size& units) {
    const bool known = in.known && units.known;
    std::string w = units.label + "=" + std::to_string(units.value) + ", " + in.label + "=" + std::to_string(in.value);
    out.push_back({prefix + ".weight", {units.value, in.value}, w, known});
    out.push_back({prefix + ".bias", {units.value}, units.label + "=" + std::to_string(units.value), units.known});
}

// The parameters of the network that _BlockPredictor builds from the
// monitor's attributes, with their shapes.
std::vector<Expected> expected_parameters(PyObject* m) {
    Ref hidden = getattr(m, "hidden");
    Ref sizes = getattr(m, "block_sizes");
    Ref blocks = truthy(sizes.get()) ? Ref::steal(PySequence_Tuple(sizes.get())) : Ref::steal(PyTuple_New(0));
    const bool with_dropout = to_double(getattr(m, "dropout").get()) > 0.0;  // NaN adds none
    std::vector<Expected> out;
    Size prev = size_of(getattr(m, "input_dim").get(), "input_dim");
    Ref widths = Ref::steal(PySequence_Tuple(hidden.get()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(widths.get()); i++) {
        Size w = size_of(PyTuple_GET_ITEM(widths.get(), i), "hidden[" + std::to_string(i) + "]");
        // Each hidden layer takes a linear, an activation and, with dropout, a dropout slot in the
        // backbone, and only the linear one has parameters. Two hidden layers are thus backbone.0
        // and backbone.3 with dropout, or backbone.0 and backbone.2 without.
        add_linear(out, "backbone." + std::to_string(i * (with_dropout ? 3 : 2)), prev, w);
        prev = w;
    }
    Size context = size_of(getattr(m, "context_dim").get(), "context_dim");
    // prev is the last hidden width, or input_dim when hidden is empty.
    add_linear(out, "context", prev, context);
    for (const char* heads : {"mu_heads", "log_var_heads"})
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(blocks.get()); k++)
            add_linear(out, std::string(heads) + "." + std::to_string(k), context,
                       size_of(PyTuple_GET_ITEM(blocks.get(), k), "block_sizes[" + std::to_string(k) + "]"));
    return out;
}

// The text is copied into the returned string before the Python object that owns the characters is
// released.
std::string utf8(PyObject* s) {
    Ref text = Ref::steal(PyObject_Str(s));
    const char* c = PyUnicode_AsUTF8(text.get());
    if (c == nullptr) throw PyError();
    return c;
}

}  // namespace

std::vector<long long> saved_shape(PyObject* value, size_t max_dims, const char* what) {
    std::vector<long long> dims;
    Ref cur = Ref::borrow(value);
    for (;;) {
        PyObject* o = cur.get();
        // Strings and bytes are sequences too, but count as single values here; the first item of
        // a str is again a str, so following it would never reach a number.
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) break;
        Py_ssize_t n = PySequence_Length(o);
        if (n < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError();
            PyErr_Clear();  // an unsized object (a 0-d array) holds one number
            break;
        }
        // a list nested deeper than the saved value can be (or containing itself)
        if (dims.size() == max_dims)
            raisef(PyExc_ValueError, "saved monitor has a malformed %s: more than %d dimension%s", what, (int)max_dims,
                   max_dims == 1 ? "" : "s");
        dims.push_back(n);
        // An empty level has no first element to follow: [] gives (0,) and [[], []] gives (2, 0).
        // Since only first elements are followed, rows of unequal length are not noticed here.
        if (n == 0) break;
        cur = Ref::steal(PySequence_GetItem(o, 0));
    }
    return dims;
}

// Takes the pairs out of the dictionary first and checks and returns that same list, so the caller
// loads exactly the objects that were measured, in the order items() gave them.
std::vector<std::pair<Ref, Ref>> checked_state_items(PyObject* m, PyObject* state_dict) {
    std::vector<std::pair<Ref, Ref>> items;
    Ref it = Ref::steal(PyObject_GetIter(call_method(state_dict, "items").get()));
    while (Ref kv = Ref::steal_or_null(PyIter_Next(it.get())))
        items.emplace_back(Ref::steal(PySequence_GetItem(kv.get(), 0)), Ref::steal(PySequence_GetItem(kv.get(), 1)));
    // The iterator returns null both at its end and on failure; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw PyError();

    std::vector<Expected> expected = expected_parameters(m);
    Ref index = Ref::steal(PyDict_New());
    for (size_t j = 0; j < expected.size(); j++)
        if (PyDict_SetItem(index.get(), str(expected[j].name.c_str()).get(), integer((long long)j).get()) < 0)
            throw PyError();
    std::vector<bool> seen(expected.size(), false);
    for (const auto& [name, value] : items) {
        PyObject* position = PyDict_GetItemWithError(index.get(), name.get());
        if (position == nullptr) {
            // A null without an error means the name is absent. If the lookup itself failed, as
            // for an unhashable name, that error is kept.
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, name.get());  // the rebuilt network has no such parameter
            throw PyError();
        }
        const size_t j = (size_t)PyLong_AsSsize_t(position);
        const Expected& e = expected[j];
        seen[j] = true;
        std::string what = "\"state_dict\" entry \"" + e.name + "\"";
        std::vector<long long> got = saved_shape(value.get(), 2, what.c_str());
        // a weight with no output unit is a list of no rows: [] stands for (0, inputs)
        const bool empty_as_expected = got == std::vector<long long>{0} && e.dims.size() == 2 && e.dims[0] == 0;
        // saved_shape has already limited the depth, even for entries whose declared sizes are
        // unknown and whose shape is not compared.
        if (e.known && got != e.dims && !empty_as_expected)
            raisef(PyExc_ValueError, "saved monitor: %s has shape %s, but the declared sizes (%s) give %s",
                   what.c_str(), shape_text(got).c_str(), e.sizes.c_str(), shape_text(e.dims).c_str());
    }
    std::string missing;
    for (size_t j = 0; j < expected.size(); j++)
        if (!seen[j]) missing += (missing.empty() ? "\"" : ", \"") + expected[j].name + "\"";
    if (!missing.empty())
        raisef(PyExc_RuntimeError,
               "Error(s) in loading state_dict for _BlockPredictor:\n\tMissing key(s) in state_dict: %s.",
               missing.c_str());
    return items;
}

void check_statistics(PyObject* m) {
    Ref sizes = getattr(m, "block_sizes");
    Ref blocks = truthy(sizes.get()) ? Ref::steal(PySequence_Tuple(sizes.get())) : Ref::steal(PyTuple_New(0));
    const Py_ssize_t n = PyTuple_GET_SIZE(blocks.get());
    long long covered = 0;
    bool all_known = true;
    for (const char* key : {"z_means", "z_scales"}) {
        Ref stats = getattr(m, key);
        const Py_ssize_t count = PyObject_Length(stats.get());
        if (count < 0) throw PyError();
        // Checked before the loop, so index k is valid in the statistics as well as in the blocks.
        if (count != n)
            raisef(PyExc_ValueError, "saved monitor: \"%s\" holds %zd block%s, but \"block_sizes\" has %zd", key, count,
                   count == 1 ? "" : "s", n);
        // Restarted for each key; otherwise blocks of 3 and 2 would add up to 10 columns instead
        // of 5.
        covered = 0;
        for (Py_ssize_t k = 0; k < n; k++) {
            long long b = 0;
            if (!declared_size(PyTuple_GET_ITEM(blocks.get(), k), b)) {
                all_known = false;
                continue;
            }
            covered += b;
            Ref array = Ref::steal(PySequence_GetItem(stats.get(), k));
            std::vector<long long> got = {dim_of(array.get(), 0)};
            if (ndim_of(array.get()) != 1 || got[0] != b)
                raisef(PyExc_ValueError,
                       "saved monitor: \"%s\"[%zd] has shape %s, but \"block_sizes\"[%zd] is %lld: expected (%lld,)",
                       key, k, utf8(getattr(array, "shape").get()).c_str(), k, b, b);
        }
    }
    if (!all_known) return;  // the network's construction reports the size that is not an int
    long long z_dim = 0;
    // A z_dim that is not an int is passed over here.
    if (declared_size(getattr(m, "z_dim").get(), z_dim) && z_dim != covered)
        raisef(PyExc_ValueError, "saved monitor: \"z_dim\" is %lld, but \"block_sizes\" cover %lld columns", z_dim,
               covered);
    Ref inv_cov = getattr(m, "inv_cov");
    // Without an inverse covariance there is nothing left to compare. Otherwise it has to be
    // square over all columns: blocks of 3 and 2 need (5, 5).
    if (inv_cov.is_none()) return;
    if (dim_of(inv_cov.get(), 0) != covered || dim_of(inv_cov.get(), 1) != covered)
        raisef(PyExc_ValueError,
               "saved monitor: \"inv_cov\" has shape %s, but \"block_sizes\" cover %lld columns: expected (%lld, %lld)",
               utf8(getattr(inv_cov, "shape").get()).c_str(), covered, covered, covered);
}

}  // namespace velmar::pairwatch
