// A deadline for one webhook POST as a whole: connecting, sending and the
// answer. The HTTP client's timeout bounds each socket operation only, so an
// endpoint that drips its answer a byte at a time would hold the worker
// thread for as long as it likes.
//
// While a PostDeadline is alive on a thread, each socket that thread connects
// is watched (an audit hook on "socket.connect" sees it and keeps a duplicate
// of its descriptor). A watchdog thread that never touches Python shuts the
// watched sockets down when the deadline passes, so the blocked read returns
// and the client raises; the caller then reports the deadline instead.
#pragma once

#include "velmar/py.hpp"

namespace velmar::notifier {

class PostDeadline {
public:
    explicit PostDeadline(double seconds);
    ~PostDeadline();
    PostDeadline(const PostDeadline&) = delete;
    PostDeadline& operator=(const PostDeadline&) = delete;

    // True once the deadline passed with the POST still running.
    bool expired() const;
    // True once a socket was connected under it.
    bool connected() const;

    struct Watch;

private:
    Watch* watch_;
    Watch* previous_;
};

}  // namespace velmar::notifier
