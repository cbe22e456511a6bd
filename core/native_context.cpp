// The context rows the native network reads, and when the engineer's
// transform may run natively: the monitor's engineer must be exactly the
// NeuralFeatureEngineer this module imported, with the class's own
// transform, fitted with float64 statistics of S's width.
#include "native_score.hpp"

namespace velmar::pairwatch {

bool ContextRows::open_scaling(PyObject* self, std::int64_t s_cols) {
    Ref eng = getattr(self, "s_engineer");
    PyTypeObject* type = Py_TYPE(eng.get());
    if ((PyObject*)type != globals().engineer_cls.get()) return false;
    // the class's transform as imported, and none set on the instance
    Ref transform = getattr((PyObject*)type, "transform");
    if (transform.get() != globals().engineer_transform.get()) return false;
    Ref d = instance_dict(eng.get());
    if (dict_item(d.get(), "transform") != nullptr) return false;
    PyObject* clip = dict_item(d.get(), "clip");
    PyObject* means = dict_item(d.get(), "means");
    PyObject* scales = dict_item(d.get(), "scales");
    if (clip == nullptr || !PyFloat_CheckExact(clip) || means == nullptr || scales == nullptr) return false;
    if (!means_.open(means, "d", 1) || !scales_.open(scales, "d", 1) || means_.shape(0) != s_cols ||
        scales_.shape(0) != s_cols || s_cols < 1)
        return false;
    scaling.cols = s_cols;
    scaling.mean = means_.data<double>();
    scaling.mean_stride = means_.stride(0);
    scaling.scale = scales_.data<double>();
    scaling.scale_stride = scales_.stride(0);
    scaling.clip = PyFloat_AS_DOUBLE(clip);
    native = true;
    cols = s_cols + 2;
    return true;
}

bool ContextRows::open_native(PyObject* self, PyObject* S) {
    if (!rows_.open(S, "f", 2) || !open_scaling(self, rows_.shape(1))) return false;
    rows = rows_.shape(0);
    x = {rows_.data<float>(), rows_.stride(0), rows_.stride(1)};
    return true;
}

bool ContextRows::open_native_row(PyObject* self, PyObject* s) {
    if (!rows_.open(s, "f", 1) || !open_scaling(self, rows_.shape(0))) return false;
    rows = 1;
    x = {rows_.data<float>(), 0, rows_.stride(0)};
    return true;
}

bool ContextRows::open_engineered(PyObject* S_eng) {
    native = false;
    if (!rows_.open(S_eng, "f", 2)) return false;
    rows = rows_.shape(0);
    cols = rows_.shape(1);
    x = {rows_.data<float>(), rows_.stride(0), rows_.stride(1)};
    return true;
}

}  // namespace velmar::pairwatch
