// velmar_server.notifier: per-monitor alert channels, delivered in the
// background of the host's asyncio event loop (notifier.hpp lists the rooms).
#include "notifier.hpp"
#include "notifier_docs.hpp"
#include "velmar/classes.hpp"
#include "velmar/coro_function.hpp"

#include <vector>

namespace velmar::notifier {

Globals& globals() { return module_globals<Globals>(); }

Ref logger() { return global_name(globals().module_dict.get(), "logger"); }

// A missing key reads as None, so a caller can test the channel without a membership check first.
// The result holds its own reference and outlives a change to the dict.
Ref dict_get(PyObject* config, const char* key) {
    PyObject* v = dict_item(config, key);
    return Ref::borrow(v ? v : Py_None);
}

// Unlike dict_get, a missing key raises KeyError here; next_channel calls it only after dict_get
// found a truthy value.
Ref item(PyObject* mapping, const char* key) { return Ref::steal(PyObject_GetItem(mapping, intern(key))); }

namespace {

enum InitArg { kInitSelf, kInitMaxPending, kInitArgCount };
// A function, because the constexpr row below can hold a pointer to one but not a Python object.
Ref default_max_pending() { return integer(kDefaultMaxPending); }
constexpr ParamRow kInitParams[kInitArgCount] = {{kInitSelf, "self"},
                                                 {kInitMaxPending, "max_pending", "int", default_max_pending}};

Ref init_impl(PyObject* const* a, PyObject*) {
    Ref max_pending = to_int_arg(a[kInitMaxPending], arg_name<kInitParams>(kInitMaxPending));
    // held_at_limit refuses once held >= limit, so 0 would refuse every result. With 1, the first
    // delivery passes at 0 held and a second is refused until that one ends.
    if (to_longlong(max_pending.get()) < 1) raise(PyExc_ValueError, "max_pending must be at least 1");
    Ref configs = Ref::steal(PyDict_New());
    setattr(a[kInitSelf], "_configs", configs);
    setattr(a[kInitSelf], "max_pending", max_pending);
    // Must stay an exact dict: pending_counts raises TypeError for anything else, and dispatch
    // then logs a scheduling failure instead of delivering.
    setattr(a[kInitSelf], "_pending", Ref::steal(PyDict_New()));
    return none();
}

Ref configure_impl(PyObject* const* a, PyObject*) {
    Ref entry = Ref::steal(PyDict_New());
    // Relies on the channel enumerators being consecutive and last. Every key is stored, None
    // where not given: configuring only an email yields webhook_url None, the email, slack_webhook
    // None. That dict is not empty, so dispatch still schedules a delivery for it.
    for (int arg = kConfigureWebhook; arg < kConfigureArgCount; arg++)
        if (PyDict_SetItem(entry.get(), intern(kConfigureParams[arg].name), a[arg]) < 0) throw PyError();
    Ref configs = getattr(a[kConfigureSelf], "_configs");
    // Replaces the monitor's whole entry, so channels set by an earlier call and not repeated are
    // gone. A delivery already scheduled keeps the dict it was given.
    if (PyObject_SetItem(configs.get(), a[kConfigureMonitorId], entry.get()) < 0) throw PyError();
    return none();
}

Ref method(PyObject* m, const char* name, const char* qualname, std::vector<Param> params, Impl impl,
           const char* returns = nullptr, const char* doc = nullptr) {
    return make_function(m, describe(name, qualname, std::move(params), returns, impl, doc));
}

void fill_module(PyObject* m) {
    // Has to come first: the assignments below all go through globals().
    install_globals<Globals>(m);
    globals().module_dict = Ref::borrow(PyModule_GetDict(m));
    globals().asyncio = import("asyncio");
    Ref logging = import("logging");
    globals().requests_name = str("requests");
    globals().held_attr = str("_velmar_notifier_deliveries");
    globals().unattached = Ref::steal(PyDict_New());
    globals().get_running_loop = getattr(globals().asyncio, "get_running_loop");
    globals().task_type = getattr(globals().asyncio, "Task");
    // hold_in_coroutine casts this object to PyTypeObject for its type check, which is valid only
    // for a class.
    if (!PyType_Check(globals().task_type.get())) raise(PyExc_TypeError, "asyncio.Task is not a class");
    globals().timeout = floating(kPostTimeoutSeconds);
    globals().scheduling_failed = str("Notifier scheduling failed for %s");
    globals().pending_attr = str("_pending");
    globals().max_pending_attr = str("max_pending");
    globals().delivery_failed = str("Notifier delivery failed for %s");
    globals().email_notice = str("Email notifier configured for %s: %s");
    globals().dispatch_name = str("dispatch");
    globals().dispatch_qualname = str("Notifier.dispatch");
    globals().dispatch_one_name = str("_dispatch_one");
    globals().dispatch_one_qualname = str("Notifier._dispatch_one");

    add_to_module(m, "logger", call(getattr(logging, "getLogger"), str("velmar_server.notifier")));

    Ref dispatch = make_function(m, dispatch_spec());
    Ref dispatch_one = make_function(m, dispatch_one_spec());
    // _post_json gets no such mark: it blocks, and next_channel runs it through asyncio.to_thread.
    mark_coroutine_function(dispatch.get());
    mark_coroutine_function(dispatch_one.get());

    ClassSpec cls;
    cls.name = "Notifier";
    cls.doc = kNotifierDoc;
    cls.members = {
        {"__init__", method(m, "__init__", "Notifier.__init__", params_of<kInitParams>(), init_impl)},
        {"configure",
         method(m, "configure", "Notifier.configure", params_of<kConfigureParams>(), configure_impl, nullptr,
                kConfigureDoc)},
        {"dispatch", dispatch},
        {"_dispatch_one", dispatch_one},
        {"_post_json", make_function(m, post_json_spec())},
    };
    add_to_module(m, "Notifier", make_class(m, cls));
}

ModuleDefinition definition("notifier", kModuleDoc, fill_module);

}  // namespace
}  // namespace velmar::notifier

// The import system looks this symbol up by name, PyInit_ plus the last part of the module's name,
// so the two must change together.
PyMODINIT_FUNC PyInit_notifier() { return velmar::notifier::definition.init(); }
