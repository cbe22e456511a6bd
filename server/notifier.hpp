// Internal interface of the notifier module: what its rooms share.
//
//   notifier_module.cpp  the module: its state, the Notifier class, configure
//   dispatch.cpp         the dispatch and delivery coroutines and the POST
//   held_tasks.cpp       keeping a delivery's task alive until it ends
//   pending_places.cpp   the per-monitor bound on deliveries held (max_pending)
//   exception_mask.cpp   the configured addresses masked in a failure's exceptions
//   url_mask.cpp         addresses masked in text (pure string work)
// The POST itself, under its deadline as a whole, is the Python module
// velmar_server._post_deadline (plumbing around requests' own session).
#pragma once

#include "velmar/args.hpp"
#include "velmar/function.hpp"
#include "velmar/module.hpp"

namespace velmar::notifier {

// How long one webhook POST may take as a whole (looking up the host,
// connecting, sending and the answer) before it counts as failed, so a dead
// or dripping endpoint cannot hold a worker thread, and with it other
// monitors' deliveries, for longer.
constexpr double kPostTimeoutSeconds = 5.0;

// Deliveries of one monitor held at most (running or waiting for a worker
// thread) unless the host sets max_pending: each holds its result and a task,
// so a stalled endpoint could otherwise grow memory for as long as it stalls.
constexpr long long kDefaultMaxPending = 10000;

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
    // Weak references to the last loop and to its set of held tasks, alive
    // while that loop has tasks in flight.
    Ref cached_loop, cached_held;
    Ref task_type;  // asyncio.Task
    Ref timeout;
    Ref scheduling_failed;
    Ref pending_attr, max_pending_attr;
    Ref delivery_failed;
    Ref email_notice;
    // Names of the coroutines, made once.
    Ref dispatch_name, dispatch_qualname, dispatch_one_name, dispatch_one_qualname;

    int traverse(visitproc visit, void* arg) override {
        return visit_refs({&module_dict, &asyncio, &requests_name, &held_attr, &unattached, &get_running_loop,
                           &cached_loop, &cached_held, &task_type, &timeout, &scheduling_failed, &pending_attr,
                           &max_pending_attr, &delivery_failed, &email_notice, &dispatch_name, &dispatch_qualname,
                           &dispatch_one_name, &dispatch_one_qualname},
                          visit, arg);
    }
};
// The current module's; see velmar/module.hpp.
Globals& globals();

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

// The module's `logger`, looked up at each use as a global would be.
Ref logger();
// config.get(key) of an exact dict.
Ref dict_get(PyObject* config, const char* key);
// mapping[key].
Ref item(PyObject* mapping, const char* key);

// ---- exception_mask.cpp ----

// Masks the webhook addresses of `config` in the exception `exc` and its
// chain. Best effort: a failure here must not take the record's place.
void mask_addresses(PyObject* exc, PyObject* config);

// ---- held_tasks.cpp ----

// The set that holds the running delivery tasks of `loop`, found or made.
Ref held_tasks(PyObject* loop);
// Holds a running delivery's task until it ends (a done callback lets go).
void hold_task(PyObject* task);

// ---- pending_places.cpp ----

// The notifier's dict of counts, monitor id -> deliveries held.
Ref pending_counts(PyObject* self);
// How many deliveries the monitor holds when that is max_pending or more
// (the result is then refused); -1 when there is room.
long long held_at_limit(PyObject* self, PyObject* pending, PyObject* monitor_id);
// One more delivery of the monitor held; and one given back.
void count_place(PyObject* pending, PyObject* monitor_id);
void give_back_place(PyObject* pending, PyObject* monitor_id);
// Counts `task` against its monitor until it ends (a done callback) or goes
// without ending.
void take_place(PyObject* pending, PyObject* monitor_id, PyObject* task);

// ---- dispatch.cpp ----

FunctionSpec dispatch_spec();
FunctionSpec dispatch_one_spec();
FunctionSpec post_json_spec();

}  // namespace velmar::notifier
