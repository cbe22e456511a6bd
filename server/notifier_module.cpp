// velmar_server.notifier: per-monitor alert channels, delivered in the
// background of the host's asyncio event loop.
#include "notifier_docs.hpp"
#include "post_deadline.hpp"
#include "url_mask.hpp"
#include "velmar/args.hpp"
#include "velmar/classes.hpp"
#include "velmar/coro.hpp"
#include "velmar/coro_function.hpp"
#include "velmar/function.hpp"
#include "velmar/module.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velmar::notifier {
namespace {

// How long one webhook POST may take as a whole (connecting, sending and the
// answer) before it counts as failed, so a dead or dripping endpoint cannot
// hold a worker thread, and with it other monitors' deliveries, for longer.
constexpr double kPostTimeoutSeconds = 5.0;

// Deliveries of one monitor held at most (running or waiting for a worker
// thread) unless the host sets max_pending: each holds its result and a task,
// so a stalled endpoint could otherwise grow memory for as long as it stalls.
constexpr long long kDefaultMaxPending = 1000;

// Filled at import: the state of one module instance.
struct Globals final : ModuleGlobals {
    Ref module_dict;  // for `logger`, looked up at each use as a global would be
    Ref asyncio;
    Ref requests_name;
    // Delivery tasks still running are held here and on their loop (the event
    // loop itself holds tasks only weakly); see hold_task.
    Ref held_attr;
    Ref unattached;  // id(loop) -> (loop, tasks) for loops that take no attribute
    Ref get_running_loop;
    // Weak references to the last loop and to the done callback of its set
    // (the set's bound discard), alive while that loop has tasks in flight.
    Ref cached_loop, cached_discard;
    Ref timeout;
    Ref scheduling_failed;
    Ref pending_attr, max_pending_attr;
    Ref delivery_failed;
    Ref email_notice;
    // Names of the coroutines, made once.
    Ref dispatch_name, dispatch_qualname, dispatch_one_name, dispatch_one_qualname;

    int traverse(visitproc visit, void* arg) override {
        return visit_refs({&module_dict, &asyncio, &requests_name, &held_attr, &unattached, &get_running_loop,
                           &cached_loop, &cached_discard, &timeout, &scheduling_failed, &pending_attr, &max_pending_attr, &delivery_failed,
                           &email_notice, &dispatch_name, &dispatch_qualname, &dispatch_one_name,
                           &dispatch_one_qualname},
                          visit, arg);
    }
};

Globals& globals() { return module_globals<Globals>(); }

// configure's parameters; the channel ones are also the keys of a channel
// configuration, in its order.
enum ConfigureArg {
    kConfigureSelf,
    kConfigureMonitorId,
    kConfigureWebhook,
    kConfigureEmail,
    kConfigureSlack,
    kConfigureArgCount
};
constexpr ParamRow kConfigureParams[kConfigureArgCount] = {
    {kConfigureSelf, "self"},
    {kConfigureMonitorId, "monitor_id"},
    {kConfigureWebhook, "webhook_url", nullptr, none},
    {kConfigureEmail, "email", nullptr, none},
    {kConfigureSlack, "slack_webhook", nullptr, none},
};
constexpr const char* kWebhook = kConfigureParams[kConfigureWebhook].name;
constexpr const char* kEmail = kConfigureParams[kConfigureEmail].name;
constexpr const char* kSlack = kConfigureParams[kConfigureSlack].name;

Ref logger() { return global_name(globals().module_dict.get(), "logger"); }

// config.get(key) of an exact dict.
Ref dict_get(PyObject* config, const char* key) {
    PyObject* v = dict_item(config, key);
    return Ref::borrow(v ? v : Py_None);
}

Ref item(PyObject* mapping, const char* key) { return Ref::steal(PyObject_GetItem(mapping, intern(key))); }

// ---- masking of the configured addresses in a failure's exception chain ----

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
    return Ref::steal(
        PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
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

// Masks the webhook addresses of `config` in the exception being handled.
// Best effort: a failure here must not take the record's place.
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

// ---- Notifier ----

enum InitArg { kInitSelf, kInitMaxPending, kInitArgCount };
Ref default_max_pending() { return integer(kDefaultMaxPending); }
constexpr ParamRow kInitParams[kInitArgCount] = {
    {kInitSelf, "self"}, {kInitMaxPending, "max_pending", "int", default_max_pending}};

Ref init_impl(PyObject* const* a, PyObject*) {
    Ref max_pending = to_int_arg(a[kInitMaxPending], arg_name<kInitParams>(kInitMaxPending));
    if (to_longlong(max_pending.get()) < 1) raise(PyExc_ValueError, "max_pending must be at least 1");
    Ref configs = Ref::steal(PyDict_New());
    setattr(a[kInitSelf], "_configs", configs);
    setattr(a[kInitSelf], "max_pending", max_pending);
    setattr(a[kInitSelf], "_pending", Ref::steal(PyDict_New()));
    return none();
}

Ref configure_impl(PyObject* const* a, PyObject*) {
    Ref entry = Ref::steal(PyDict_New());
    for (int arg = kConfigureWebhook; arg < kConfigureArgCount; arg++)
        if (PyDict_SetItem(entry.get(), intern(kConfigureParams[arg].name), a[arg]) < 0) throw PyError();
    Ref configs = getattr(a[kConfigureSelf], "_configs");
    if (PyObject_SetItem(configs.get(), a[kConfigureMonitorId], entry.get()) < 0) throw PyError();
    return none();
}

// ---- tasks in flight ----
//
// A running delivery must not be collected, so its task is held until it
// ends (a done callback drops it). The set that holds a loop's tasks hangs on
// the loop itself: a loop closed with deliveries in flight then takes them
// along when it goes, where one module-wide set would keep them, and their
// results, for good. Loops that take no attribute get an entry here instead,
// dropped at a later dispatch once the loop is closed.

// Clears an ordinary error (the caller then falls back); anything else goes on.
void clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError();
    PyErr_Clear();
}

Ref unattached_tasks(PyObject* loop) {
    Ref key = Ref::steal(PyLong_FromVoidPtr(loop));
    PyObject* entry = PyDict_GetItemWithError(globals().unattached.get(), key.get());
    if (entry == nullptr && PyErr_Occurred()) throw PyError();
    if (entry != nullptr && PyTuple_GET_ITEM(entry, 0) == loop) return Ref::borrow(PyTuple_GET_ITEM(entry, 1));
    Ref tasks = Ref::steal(PySet_New(nullptr));
    Ref pair = make_tuple({loop, tasks.get()});
    if (PyDict_SetItem(globals().unattached.get(), key.get(), pair.get()) < 0) throw PyError();
    return tasks;
}

// Drops the entries of closed loops and of loops with nothing in flight.
void sweep_unattached(PyObject* current) {
    if (PyDict_GET_SIZE(globals().unattached.get()) == 0) return;
    Ref items = Ref::steal(PyDict_Items(globals().unattached.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* pair = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        PyObject* loop = PyTuple_GET_ITEM(pair, 0);
        if (loop == current) continue;
        bool drop = PySet_GET_SIZE(PyTuple_GET_ITEM(pair, 1)) == 0;
        if (!drop) {
            Ref closed = Ref::steal_or_null(PyObject_CallMethod(loop, "is_closed", nullptr));
            drop = !closed || PyObject_IsTrue(closed.get()) != 0;
            if (PyErr_Occurred()) clear_ordinary_error();
        }
        if (drop && PyDict_DelItem(globals().unattached.get(), key) < 0) PyErr_Clear();
    }
}

// The set that holds the tasks of `loop`, found or made.
Ref tasks_of(PyObject* loop) {
    PyObject* found = nullptr;
    if (get_optional_attr(loop, globals().held_attr.get(), &found) < 0) clear_ordinary_error();
    Ref found_ref = Ref::steal_or_null(found);
    if (found_ref && PySet_CheckExact(found)) return found_ref;
    Ref tasks = Ref::steal(PySet_New(nullptr));
    if (PyObject_SetAttr(loop, globals().held_attr.get(), tasks.get()) == 0) return tasks;
    clear_ordinary_error();
    return unattached_tasks(loop);
}

void hold_task(PyObject* task) {
    Ref loop = call(globals().get_running_loop);
    Ref discard;
    // Most dispatches run on the loop of the one before; one callback object
    // for all its tasks also spares the collector an object per dispatch.
    if (globals().cached_loop && PyWeakref_GetObject(globals().cached_loop.get()) == loop.get()) {
        PyObject* cached = PyWeakref_GetObject(globals().cached_discard.get());
        if (cached != Py_None) discard = Ref::borrow(cached);
    }
    if (!discard) {
        discard = getattr(tasks_of(loop.get()), "discard");
        globals().cached_loop = Ref::steal_or_null(PyWeakref_NewRef(loop.get(), nullptr));
        globals().cached_discard = Ref::steal_or_null(PyWeakref_NewRef(discard.get(), nullptr));
        if (!globals().cached_loop || !globals().cached_discard) {
            clear_ordinary_error();
            globals().cached_loop.reset();
        }
    }
    sweep_unattached(loop.get());
    if (PySet_Add(PyCFunction_GET_SELF(discard.get()), task) < 0) throw PyError();
    call_method(task, "add_done_callback", discard);
}

// ---- the bound on deliveries held per monitor ----

// The dict of counts, id -> deliveries held (a task's done callback gives its
// place back).
Ref pending_counts(PyObject* self) {
    Ref pending = Ref::steal(PyObject_GetAttr(self, globals().pending_attr.get()));
    if (!PyDict_CheckExact(pending.get())) raise(PyExc_TypeError, "Notifier._pending must be a dict");
    return pending;
}

long long held_for(PyObject* pending, PyObject* monitor_id) {
    PyObject* n = PyDict_GetItemWithError(pending, monitor_id);
    if (n == nullptr && PyErr_Occurred()) throw PyError();
    return n ? to_longlong(n) : 0;
}

// Refuses a result when the monitor already holds max_pending deliveries.
void check_room(PyObject* self, PyObject* pending, PyObject* monitor_id) {
    Ref limit_obj = Ref::steal(PyObject_GetAttr(self, globals().max_pending_attr.get()));
    long long limit = to_ll_arg(limit_obj.get(), "max_pending");
    long long held = held_for(pending, monitor_id);
    if (held >= limit)
        raisef(PyExc_RuntimeError,
               "%lld deliveries of this monitor are already running or waiting (max_pending); the result is dropped",
               held);
}

// One held delivery's place, given back once: when its task ends (a done
// callback), or when the task goes without ending (a loop closed with it in
// flight drops its callbacks, and with them this).
struct Place {
    PyObject* pending;     // owned
    PyObject* monitor_id;  // owned
    bool given_back = false;
};

void give_back(Place* place) {
    if (place->given_back) return;
    place->given_back = true;
    long long held = held_for(place->pending, place->monitor_id);
    if (held <= 1) {
        if (held == 1 && PyDict_DelItem(place->pending, place->monitor_id) < 0) throw PyError();
    } else if (PyDict_SetItem(place->pending, place->monitor_id, integer(held - 1).get()) < 0) {
        throw PyError();
    }
}

Place* place_of(PyObject* capsule) { return static_cast<Place*>(PyCapsule_GetPointer(capsule, "velmar.place")); }

void drop_place(PyObject* capsule) {
    Place* place = place_of(capsule);
    if (place == nullptr || thread_abandoned()) return;
    {
        SavedError keep;
        try {
            give_back(place);
        } catch (const PyError&) {
            PyErr_WriteUnraisable(capsule);
        }
    }
    Py_DECREF(place->pending);
    Py_DECREF(place->monitor_id);
    delete place;
}

// The done callback (the task it gets is not needed).
PyObject* task_done(PyObject* capsule, PyObject*) {
    return guarded([&] {
        Place* place = place_of(capsule);
        if (place == nullptr) throw PyError();
        give_back(place);
        return none();
    });
}

PyMethodDef g_task_done_def = {"_give_back_place", task_done, METH_O, nullptr};

void take_place(PyObject* pending, PyObject* monitor_id, PyObject* task) {
    long long held = held_for(pending, monitor_id);
    auto* place = new Place{Py_NewRef(pending), Py_NewRef(monitor_id)};
    Ref capsule = Ref::steal_or_null(PyCapsule_New(place, "velmar.place", drop_place));
    if (!capsule) {
        Py_DECREF(place->pending);
        Py_DECREF(place->monitor_id);
        delete place;
        throw PyError();
    }
    place->given_back = true;  // not taken yet: nothing to give back if what follows fails
    Ref callback = Ref::steal(PyCFunction_New(&g_task_done_def, capsule.get()));
    call_method(task, "add_done_callback", callback);
    if (PyDict_SetItem(pending, monitor_id, integer(held + 1).get()) < 0) throw PyError();
    place->given_back = false;
}

// The coroutines keep their arguments in the slots of the same positions.
enum DispatchArg { kDispatchSelf, kDispatchMonitorId, kDispatchResult, kDispatchArgCount };
constexpr ParamRow kDispatchParams[kDispatchArgCount] = {
    {kDispatchSelf, "self"}, {kDispatchMonitorId, "monitor_id", "str"}, {kDispatchResult, "result", "dict"}};

enum DispatchOneArg { kOneSelf, kOneMonitorId, kOneResult, kOneConfig, kOneArgCount };
constexpr ParamRow kDispatchOneParams[kOneArgCount] = {
    {kOneSelf, "self"}, {kOneMonitorId, "monitor_id", "str"}, {kOneResult, "result", "dict"}, {kOneConfig, "config", "dict"}};
static_assert(kDispatchArgCount <= sizeof(Coro::slots) / sizeof(PyObject*) &&
                  kOneArgCount <= sizeof(Coro::slots) / sizeof(PyObject*),
              "a coroutine keeps each argument in a slot");

// dispatch. Never awaits: runs to the end at the first send.
Step dispatch_body(Coro* c, Resume, PyObject*) {
    PyObject* self = c->slots[kDispatchSelf];
    PyObject* monitor_id = c->slots[kDispatchMonitorId];
    PyObject* result = c->slots[kDispatchResult];
    Ref configs = getattr(self, "_configs");
    Ref config;
    if (PyDict_CheckExact(configs.get())) {  // what dict.get does, without the method call
        PyObject* found = PyDict_GetItemWithError(configs.get(), monitor_id);
        if (found == nullptr && PyErr_Occurred()) throw PyError();
        config = Ref::borrow(found ? found : Py_None);
    } else {
        config = call_method(configs, "get", monitor_id);
    }
    if (!truthy(config.get())) return Step::return_();

    Ref delivery;
    Ref task;
    Ref pending;
    try {
        pending = pending_counts(self);
        check_room(self, pending.get(), monitor_id);
        delivery = call_method(self, "_dispatch_one", monitor_id, result, config);
        task = call(getattr(globals().asyncio, "create_task"), delivery);
    } catch (const PyError&) {
        CaughtException caught;
        if (delivery) {
            // Never scheduled: close it, so it is not reported as never awaited
            // (an override may have returned something that is no coroutine).
            PyObject* close = nullptr;
            if (get_optional_attr(delivery.get(), intern("close"), &close) < 0) PyErr_WriteUnraisable(delivery.get());
            Ref close_ref = Ref::steal_or_null(close);
            if (close_ref && !Ref::steal_or_null(PyObject_CallNoArgs(close))) PyErr_WriteUnraisable(delivery.get());
        }
        if (!caught.is_ordinary()) caught.reraise();
        call_method(logger(), "exception", globals().scheduling_failed, monitor_id);
        return Step::return_();
    }
    try {
        hold_task(task.get());
        take_place(pending.get(), monitor_id, task.get());
    } catch (const PyError&) {
        // Scheduled, but not as a task: the host's task factory returned something else.
        CaughtException caught;
        if (!caught.is_ordinary()) caught.reraise();
        call_method(logger(), "exception", globals().scheduling_failed, monitor_id);
    }
    return Step::return_();
}

Ref dispatch_impl(PyObject* const* a, PyObject*) {
    require_str(a[kDispatchMonitorId], arg_name<kDispatchParams>(kDispatchMonitorId));
    require_dict(a[kDispatchResult], arg_name<kDispatchParams>(kDispatchResult));
    return make_coroutine(dispatch_body, globals().dispatch_name.get(), globals().dispatch_qualname.get(),
                          {a[kDispatchSelf], a[kDispatchMonitorId], a[kDispatchResult]});
}

// _dispatch_one. `state` counts the webhook channels already posted (0, 1 or 2).
Step next_channel(Coro* c) {
    PyObject* self = c->slots[kOneSelf];
    PyObject* result = c->slots[kOneResult];
    PyObject* config = c->slots[kOneConfig];
    const char* posts[] = {kWebhook, kSlack};
    while (c->state < 2) {
        const char* key = posts[c->state++];
        if (!truthy(dict_get(config, key).get())) continue;
        Ref url = item(config, key);
        Ref post = getattr(self, "_post_json");
        return Step::await_(call(getattr(globals().asyncio, "to_thread"), post, url, result));
    }
    if (truthy(dict_get(config, kEmail).get())) {
        Ref email = item(config, kEmail);
        call_method(logger(), "info", globals().email_notice, c->slots[kOneMonitorId], email);
    }
    return Step::return_();
}

Step delivery_failed(Coro* c) {
    CaughtException caught;
    if (!caught.is_ordinary()) caught.reraise();  // cancellation and exits go on
    mask_addresses(caught.value(), c->slots[kOneConfig]);
    call_method(logger(), "exception", globals().delivery_failed, c->slots[kOneMonitorId]);
    return Step::return_();
}

Step dispatch_one_body(Coro* c, Resume how, PyObject*) {
    try {
        if (how == Resume::Error) throw PyError();
        return next_channel(c);
    } catch (const PyError&) {
        return delivery_failed(c);
    }
}

Ref dispatch_one_impl(PyObject* const* a, PyObject*) {
    require_str(a[kOneMonitorId], arg_name<kDispatchOneParams>(kOneMonitorId));
    require_dict(a[kOneResult], arg_name<kDispatchOneParams>(kOneResult));
    require_dict(a[kOneConfig], arg_name<kDispatchOneParams>(kOneConfig));
    return make_coroutine(dispatch_one_body, globals().dispatch_one_name.get(), globals().dispatch_one_qualname.get(),
                          {a[kOneSelf], a[kOneMonitorId], a[kOneResult], a[kOneConfig]});
}

// The client's error (if any) after the watchdog cut the POST short, replaced
// by its Timeout, caused by it.
[[noreturn]] void raise_deadline_passed(PyObject* requests, bool connected) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref cause = Ref::steal_or_null(value);
    Ref exceptions = getattr(requests, "exceptions");
    Ref timeout_type = getattr(exceptions, connected ? "ReadTimeout" : "ConnectTimeout");
    Ref message = Ref::steal(PyUnicode_FromFormat("the webhook POST did not finish within its %d-second deadline",
                                                  static_cast<int>(kPostTimeoutSeconds)));
    Ref error = call(timeout_type, message);
    if (cause) {
        PyException_SetCause(error.get(), Py_NewRef(cause.get()));
        PyException_SetContext(error.get(), cause.release());
    }
    PyErr_SetObject(timeout_type.get(), error.get());
    throw PyError();
}

enum PostArg { kPostSelf, kPostUrl, kPostPayload, kPostArgCount };
constexpr ParamRow kPostParams[kPostArgCount] = {{kPostSelf, "self"}, {kPostUrl, "url", "str"}, {kPostPayload, "payload", "dict"}};

Ref post_json_impl(PyObject* const* a, PyObject*) {
    require_str(a[kPostUrl], arg_name<kPostParams>(kPostUrl));
    require_dict(a[kPostPayload], arg_name<kPostParams>(kPostPayload));
    // Loaded at the first delivery, not at import; later calls find it in sys.modules.
    Ref requests = Ref::steal(PyImport_Import(globals().requests_name.get()));
    Ref response;
    {
        PostDeadline deadline(kPostTimeoutSeconds);
        try {
            response = call_kw(getattr(requests, "post"), {a[kPostUrl]}, {{"json", a[kPostPayload]}, {"timeout", globals().timeout}});
        } catch (const PyError&) {
            if (deadline.expired()) raise_deadline_passed(requests.get(), deadline.connected());
            throw;
        }
        // Cut short, the client may take the part it read for a whole answer.
        if (deadline.expired()) raise_deadline_passed(requests.get(), deadline.connected());
    }
    call_method(response, "raise_for_status");
    return none();
}

Ref method(PyObject* m, const char* name, const char* qualname, std::vector<Param> params, Impl impl,
           const char* returns = nullptr, const char* doc = nullptr) {
    return make_function(m, describe(name, qualname, std::move(params), returns, impl, doc));
}

void fill_module(PyObject* m) {
    install_globals<Globals>(m);
    globals().module_dict = Ref::borrow(PyModule_GetDict(m));
    globals().asyncio = import("asyncio");
    Ref logging = import("logging");
    globals().requests_name = str("requests");
    globals().held_attr = str("_velmar_notifier_deliveries");
    globals().unattached = Ref::steal(PyDict_New());
    globals().get_running_loop = getattr(globals().asyncio, "get_running_loop");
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

    Ref dispatch = method(m, "dispatch", "Notifier.dispatch", params_of<kDispatchParams>(), dispatch_impl, "None",
                          kDispatchDoc);
    Ref dispatch_one =
        method(m, "_dispatch_one", "Notifier._dispatch_one", params_of<kDispatchOneParams>(), dispatch_one_impl, "None");
    mark_coroutine_function(dispatch.get());
    mark_coroutine_function(dispatch_one.get());

    ClassSpec cls;
    cls.name = "Notifier";
    cls.doc = kNotifierDoc;
    cls.members = {
        {"__init__", method(m, "__init__", "Notifier.__init__", params_of<kInitParams>(), init_impl)},
        {"configure", method(m, "configure", "Notifier.configure", params_of<kConfigureParams>(), configure_impl,
                             nullptr, kConfigureDoc)},
        {"dispatch", dispatch},
        {"_dispatch_one", dispatch_one},
        {"_post_json", method(m, "_post_json", "Notifier._post_json", params_of<kPostParams>(), post_json_impl, "None")},
    };
    add_to_module(m, "Notifier", make_class(m, cls));
}

ModuleDefinition definition("notifier", kModuleDoc, fill_module);

}  // namespace
}  // namespace velmar::notifier

PyMODINIT_FUNC PyInit_notifier() {
    return velmar::notifier::definition.init();
}
