// The configured webhook addresses masked in the exception chain of a
// failed delivery, before it is logged: its args, attributes, OSError file
// names and notes, through causes and contexts (url_mask.hpp does the text).
#include "notifier.hpp"
#include "url_mask.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velmar::notifier {
namespace {

bool utf8_of(PyObject* s, std::string& out) {
    Ref bytes = Ref::steal_or_null(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

// The string with the addresses masked; the same object when nothing changed.
Ref masked_str(PyObject* s, const std::vector<std::string>& addresses) {
    std::string text;
    if (!utf8_of(s, text)) throw PyError();
    std::string out = mask_text(text, addresses);
    if (out == text) return Ref::borrow(s);
    return Ref::steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
}

void mask_exception(PyObject* exc, const std::vector<std::string>& addresses, std::vector<PyObject*>& seen) {
    // A chain can loop, and can be long; both are bounded here.
    if (exc == nullptr || !PyExceptionInstance_Check(exc) || seen.size() >= 64) return;
    if (std::find(seen.begin(), seen.end(), exc) != seen.end()) return;
    seen.push_back(exc);

    // The texts of requests' and urllib3's exceptions are built from their args.
    Ref args = getattr(exc, "args");
    if (PyTuple_Check(args.get())) {
        Py_ssize_t n = PyTuple_GET_SIZE(args.get());
        Ref out = Ref::steal(PyTuple_New(n));
        bool changed = false;
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject* a = PyTuple_GET_ITEM(args.get(), i);
            Ref m = Ref::borrow(a);
            if (PyUnicode_Check(a)) {
                m = masked_str(a, addresses);
                changed = changed || m.get() != a;
            } else {
                mask_exception(a, addresses, seen);
            }
            PyTuple_SET_ITEM(out.get(), i, m.release());
        }
        if (changed) setattr(exc, "args", out);
    }
    // Texts also built from attributes: the client's parse errors keep the
    // location, OSError its file names.
    Ref attrs = Ref::steal_or_null(PyObject_GenericGetDict(exc, nullptr));
    if (!attrs) PyErr_Clear();
    if (attrs && PyDict_Check(attrs.get())) {
        Ref items = Ref::steal(PyDict_Items(attrs.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
            if (PyUnicode_Check(value)) {
                Ref m = masked_str(value, addresses);
                if (m.get() != value && PyDict_SetItem(attrs.get(), key, m.get()) < 0) throw PyError();
            } else {
                mask_exception(value, addresses, seen);
            }
        }
    }
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        for (const char* name : {"strerror", "filename", "filename2"}) {
            Ref value = getattr(exc, name);
            if (!PyUnicode_Check(value.get())) continue;
            Ref m = masked_str(value.get(), addresses);
            if (m.get() != value.get()) setattr(exc, name, m);
        }
    }
    PyObject* notes = nullptr;
    if (get_optional_attr(exc, intern("__notes__"), &notes) < 0) throw PyError();
    Ref notes_ref = Ref::steal_or_null(notes);
    if (notes_ref && PyList_Check(notes)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes); i++) {
            PyObject* note = PyList_GET_ITEM(notes, i);
            if (!PyUnicode_Check(note)) continue;
            Ref m = masked_str(note, addresses);
            if (m.get() != note && PyList_SetItem(notes, i, m.release()) < 0) throw PyError();
        }
    }
    Ref cause = Ref::steal_or_null(PyException_GetCause(exc));
    mask_exception(cause.get(), addresses, seen);
    Ref context = Ref::steal_or_null(PyException_GetContext(exc));
    mask_exception(context.get(), addresses, seen);
}

}  // namespace

void mask_addresses(PyObject* exc, PyObject* config) {
    try {
        std::vector<std::string> addresses;
        for (const char* key : {kWebhook, kSlack}) {
            Ref a = dict_get(config, key);
            std::string text;
            if (PyUnicode_Check(a.get()) && utf8_of(a.get(), text) && !text.empty())
                addresses.push_back(std::move(text));
            PyErr_Clear();
        }
        std::vector<PyObject*> seen;
        mask_exception(exc, addresses, seen);
    } catch (const PyError&) {
        PyErr_Clear();
    }
}

}  // namespace velmar::notifier
