// Notifier.dispatch schedules a result's delivery as a task and returns;
// Notifier._dispatch_one posts it to each webhook channel of the monitor in
// turn (in a worker thread, under a deadline) and logs a failure masked.
#include "notifier.hpp"
#include "notifier_docs.hpp"
#include "velmar/coro.hpp"

namespace velmar::notifier {
namespace {

// The coroutines keep their arguments in the slots of the same positions.
enum DispatchArg { kDispatchSelf, kDispatchMonitorId, kDispatchResult, kDispatchArgCount };
constexpr ParamRow kDispatchParams[kDispatchArgCount] = {
    {kDispatchSelf, "self"}, {kDispatchMonitorId, "monitor_id", "str"}, {kDispatchResult, "result", "dict"}};

enum DispatchOneArg { kOneSelf, kOneMonitorId, kOneResult, kOneConfig, kOneArgCount };
constexpr ParamRow kDispatchOneParams[kOneArgCount] = {{kOneSelf, "self"},
                                                       {kOneMonitorId, "monitor_id", "str"},
                                                       {kOneResult, "result", "dict"},
                                                       {kOneConfig, "config", "dict"}};
// What a delivery held by its own coroutine keeps after its arguments (see
// hold_in_coroutine): its task and the loop's set that holds it, the counts
// and the monitor id its place is counted under.
enum DeliveryHold { kHoldTask = kOneArgCount, kHoldTasks, kHoldPending, kHoldMonitorId, kHoldEnd };
static_assert(kDispatchArgCount <= sizeof(Coro::slots) / sizeof(PyObject*) &&
                      kHoldEnd <= sizeof(Coro::slots) / sizeof(PyObject*),
              "a coroutine keeps each argument in a slot");

Step dispatch_one_body(Coro* c, Resume how, PyObject*);

// Lets go of what hold_in_coroutine took: the task leaves the loop's set and
// the place is given back.
void release_delivery(Coro* c) {
    if (PyObject* tasks = c->slots[kHoldTasks]; tasks && PySet_Discard(tasks, c->slots[kHoldTask]) < 0)
        PyErr_WriteUnraisable(tasks);
    if (PyObject* pending = c->slots[kHoldPending]) {
        try {
            give_back_place(pending, c->slots[kHoldMonitorId]);
        } catch (const PyError&) {
            PyErr_WriteUnraisable(pending);
        }
    }
}

PyTypeObject* task_type() { return reinterpret_cast<PyTypeObject*>(globals().task_type.get()); }

// A delivery of ours is held by its own coroutine: the task in the loop's set
// and the monitor's place, both let go when the coroutine lets go of its
// state (at its end, or collected with a closed loop), so no done callback
// is needed. False for anything else (an override's awaitable, a task
// factory's own object), which takes the done-callback route.
bool hold_in_coroutine(PyObject* delivery, PyObject* task, PyObject* pending, PyObject* monitor_id) {
    Coro* c = coroutine_of(delivery, dispatch_one_body);
    if (c == nullptr || c->release != nullptr || !PyObject_TypeCheck(task, task_type())) return false;
    if (c->finished) return true;  // an eager task factory ran it to its end: nothing left to hold
    if (call_method(task, "get_coro").get() != delivery) return false;
    Ref tasks = held_tasks(call_method(task, "get_loop").get());
    if (PySet_Add(tasks.get(), task) < 0) throw PyError();
    c->slots[kHoldTask] = Py_NewRef(task);
    c->slots[kHoldTasks] = tasks.release();
    c->release = release_delivery;
    count_place(pending, monitor_id);  // should this fail, the task is still let go at its end
    c->slots[kHoldPending] = Py_NewRef(pending);
    c->slots[kHoldMonitorId] = Py_NewRef(monitor_id);
    return true;
}

// A result refused at max_pending: the RuntimeError that names the bound,
// made the exception being handled for the scheduling-failure record.
void log_refusal(PyObject* monitor_id, long long held) {
    Ref message = Ref::steal(PyUnicode_FromFormat(
            "%lld deliveries of this monitor are already running or waiting (max_pending); the result is dropped",
            held));
    set_raised(call(PyExc_RuntimeError, message).release());
    CaughtException caught;
    call_method(logger(), "exception", globals().scheduling_failed, monitor_id);
}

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
    long long refused_at = -1;
    try {
        pending = pending_counts(self);
        refused_at = held_at_limit(self, pending.get(), monitor_id);
        if (refused_at < 0) {
            delivery = call_method(self, "_dispatch_one", monitor_id, result, config);
            task = call(getattr(globals().asyncio, "create_task"), delivery);
        }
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
    if (refused_at >= 0) {
        log_refusal(monitor_id, refused_at);
        return Step::return_();
    }
    try {
        if (!hold_in_coroutine(delivery.get(), task.get(), pending.get(), monitor_id)) {
            hold_task(task.get());
            take_place(pending.get(), monitor_id, task.get());
        }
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

enum PostArg { kPostSelf, kPostUrl, kPostPayload, kPostArgCount };
constexpr ParamRow kPostParams[kPostArgCount] = {
    {kPostSelf, "self"}, {kPostUrl, "url", "str"}, {kPostPayload, "payload", "dict"}};

Ref post_json_impl(PyObject* const* a, PyObject*) {
    require_str(a[kPostUrl], arg_name<kPostParams>(kPostUrl));
    require_dict(a[kPostPayload], arg_name<kPostParams>(kPostPayload));
    // Loaded at the first delivery, not at import; later calls find them in
    // sys.modules. requests first: a host without it gets its ImportError.
    Ref requests = Ref::steal(PyImport_Import(globals().requests_name.get()));
    Ref transport = import("velmar_server._post_deadline");
    // A session of the POST's own, each socket operation given the time left
    // of the whole POST (see the module); past it, requests' Timeout.
    Ref response = call(getattr(transport, "post_json"), a[kPostUrl], a[kPostPayload], globals().timeout);
    call_method(response, "raise_for_status");
    return none();
}

}  // namespace

FunctionSpec dispatch_spec() {
    return describe("dispatch", "Notifier.dispatch", params_of<kDispatchParams>(), "None", dispatch_impl, kDispatchDoc);
}

FunctionSpec dispatch_one_spec() {
    return describe("_dispatch_one", "Notifier._dispatch_one", params_of<kDispatchOneParams>(), "None",
                    dispatch_one_impl);
}

FunctionSpec post_json_spec() {
    return describe("_post_json", "Notifier._post_json", params_of<kPostParams>(), "None", post_json_impl);
}

}  // namespace velmar::notifier
