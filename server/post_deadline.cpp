#include "post_deadline.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velmar::notifier {

using Clock = std::chrono::steady_clock;

namespace {
struct Watchdog;
}

struct PostDeadline::Watch {
    Watchdog* dog = nullptr;
    Clock::time_point deadline;
    std::vector<int> fds;  // duplicates, ours to close
    bool expired = false;
    bool connected = false;
};

namespace {

// The watchdog's state. Made per process (a child of fork starts its own,
// the parent's thread being gone there) and never freed: the detached thread
// may be waiting on it when the process ends.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<PostDeadline::Watch*> watches;
    pid_t pid = 0;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (PostDeadline::Watch* w : watches) {
                if (w->expired) continue;
                if (w->deadline <= now) {
                    w->expired = true;
                    for (int fd : w->fds) ::shutdown(fd, SHUT_RDWR);
                } else if (w->deadline < next) {
                    next = w->deadline;
                }
            }
            if (next == Clock::time_point::max())
                changed.wait(lock);
            else
                changed.wait_until(lock, next);
        }
    }
};

std::mutex g_start_mutex;
Watchdog* g_watchdog = nullptr;

// The process's watchdog, started at its first use (the GIL is held).
Watchdog& watchdog() {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    if (g_watchdog == nullptr || g_watchdog->pid != ::getpid()) {
        auto* w = new Watchdog();
        w->pid = ::getpid();
        std::thread([w] { w->run(); }).detach();  // throws std::system_error when no thread can be had
        g_watchdog = w;
    }
    return *g_watchdog;
}

thread_local PostDeadline::Watch* t_watch = nullptr;

// Sees every audit event of the process; acts only on a socket connected by
// a thread inside a POST.
int on_audit_event(const char* event, PyObject* args, void*) {
    if (t_watch == nullptr || std::strcmp(event, "socket.connect") != 0) return 0;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    PyObject* fileno = PyObject_CallMethod(PyTuple_GET_ITEM(args, 0), "fileno", nullptr);
    long fd = fileno ? PyLong_AsLong(fileno) : -1;
    Py_XDECREF(fileno);
    if (PyErr_Occurred()) {
        PyErr_Clear();  // not a socket we can watch; the client's own timeout still bounds it
        return 0;
    }
    if (fd < 0) return 0;
    std::lock_guard<std::mutex> lock(t_watch->dog->mutex);
    int copy = ::dup(static_cast<int>(fd));
    if (copy < 0) return 0;
    t_watch->fds.push_back(copy);
    t_watch->connected = true;
    if (t_watch->expired) ::shutdown(copy, SHUT_RDWR);
    return 0;
}

void install_audit_hook() {
    static bool installed = false;  // the GIL is held
    if (installed) return;
    if (PySys_AddAuditHook(on_audit_event, nullptr) < 0) throw PyError();
    installed = true;
}

}  // namespace

PostDeadline::PostDeadline(double seconds) : watch_(new Watch()), previous_(t_watch) {
    try {
        install_audit_hook();
        Watchdog& w = watchdog();
        watch_->dog = &w;
        watch_->deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::lock_guard<std::mutex> lock(w.mutex);
        w.watches.push_back(watch_);
        w.changed.notify_all();
    } catch (const std::system_error& e) {
        delete watch_;
        raise(PyExc_RuntimeError, e.what());
    } catch (...) {
        delete watch_;
        throw;
    }
    t_watch = watch_;
}

PostDeadline::~PostDeadline() {
    t_watch = previous_;
    {
        std::lock_guard<std::mutex> lock(watch_->dog->mutex);
        watch_->dog->watches.remove(watch_);
    }
    for (int fd : watch_->fds) ::close(fd);
    delete watch_;
}

bool PostDeadline::expired() const {
    std::lock_guard<std::mutex> lock(watch_->dog->mutex);
    return watch_->expired;
}

bool PostDeadline::connected() const {
    std::lock_guard<std::mutex> lock(watch_->dog->mutex);
    return watch_->connected;
}

}  // namespace velmar::notifier
