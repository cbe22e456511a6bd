"""Hands flagged results to a ``Notifier`` from synchronous or asynchronous code, and sees them delivered."""

from __future__ import annotations

import asyncio
import concurrent.futures
import concurrent.futures.thread  # its exit hook must be registered before ours, so ours runs first
import logging
import os
import sys
import threading
import time
import weakref
from collections.abc import Mapping
from contextvars import ContextVar
from typing import Any, Coroutine, Dict, List, Optional, Set, Tuple

from velmar_server.notifier import Notifier

from ._json_ready import json_ready

logger = logging.getLogger("velmar.watch")

EXIT_FLUSH_TIMEOUT: float = 10.0
"""Seconds the interpreter's exit waits, in total over every watch, for alerts not yet delivered.

Set ``velmar.watch.EXIT_FLUSH_TIMEOUT`` to change it. Alerts still pending when it runs out are
reported in one ERROR record per monitor on the ``velmar.watch`` logger, with their number; the
exit then goes on (POSTs already under way still have their 5-second deadline to end)."""

_Future = concurrent.futures.Future

# Tasks started while a delivery is being scheduled on an alert loop: the notifier's own.
_started_tasks: ContextVar[Optional[List["asyncio.Task[Any]"]]] = ContextVar("velmar_alert_tasks", default=None)

# Every sender that has started a loop, for the exit's flush and for a fork.
_senders: "weakref.WeakSet[AlertSender]" = weakref.WeakSet()
# Set once the exit's flush is over: the POSTs' worker threads are being joined, and no POST starts.
_exit_flushed = False
# A forked child's copies of its parent's loops: never closed nor stopped there, as
# their selector and wake-up pipe are shared with the parent.
_parent_loops: List["_AlertLoop"] = []


def _task_factory(loop: asyncio.AbstractEventLoop, coro: Any, **kwargs: Any) -> "asyncio.Task[Any]":
    # The notifier keeps no handle on the tasks it starts; on a sender's own loop every task is made
    # here, so those of one dispatch are known without looking at any other task of the loop.
    task: "asyncio.Task[Any]" = asyncio.Task(coro, loop=loop, **kwargs)
    started = _started_tasks.get()
    if started is not None:
        started.append(task)
    return task


def _settle(future: "_Future[None]", task: "asyncio.Task[None]") -> None:
    if task.cancelled():
        future.cancel()
    elif task.exception() is not None:
        future.set_exception(task.exception())
    else:
        future.set_result(None)


class _AlertLoop:
    """An event loop of a sender's own on a daemon thread, with the worker threads of its POSTs.

    Deliveries handed in from other threads wait in an inbox, and one wake-up of the loop takes
    all that came meanwhile: a burst of alerts costs the sending thread no wake-up each."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.loop.set_task_factory(_task_factory)
        self.posts = concurrent.futures.ThreadPoolExecutor(thread_name_prefix="velmar-alerts-post")
        self.loop.set_default_executor(self.posts)
        self.thread = threading.Thread(target=self._run, name="velmar-alerts", daemon=True)
        self._inbox: List[Tuple[Coroutine[Any, Any, None], "_Future[None]"]] = []
        self._inbox_lock = threading.Lock()
        self._wake_due = False
        try:
            self.thread.start()
        except BaseException:
            self.loop.close()
            self.posts.shutdown(wait=False)
            raise

    def alive(self) -> bool:
        return self.thread.is_alive()

    def submit(self, delivery: Coroutine[Any, Any, None], future: "_Future[None]") -> None:
        with self._inbox_lock:
            self._inbox.append((delivery, future))
            if self._wake_due:
                return
            self._wake_due = True
        try:
            self.loop.call_soon_threadsafe(self._take_inbox)
        except BaseException:
            with self._inbox_lock:
                self._wake_due = False
                self._inbox.remove((delivery, future))
            raise

    def _take_inbox(self) -> None:
        with self._inbox_lock:
            inbox, self._inbox = self._inbox, []
            self._wake_due = False
        for delivery, future in inbox:
            task = self.loop.create_task(delivery)
            task.add_done_callback(lambda t, f=future: _settle(f, t))

    def _run(self) -> None:
        loop = self.loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_forever()
        finally:
            # Stopped: what is left was counted as lost by whoever stopped it.
            with self._inbox_lock:
                inbox, self._inbox = self._inbox, []
            for delivery, future in inbox:
                delivery.close()
                future.cancel()
            left = asyncio.all_tasks(loop)
            for task in left:
                task.cancel()
            if left:
                loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            # Not the loop's own executor shutdown: it starts a thread, which an exiting interpreter refuses.
            self.posts.shutdown(wait=False, cancel_futures=True)
            loop.close()

    def stop(self, wait: float = 5.0) -> None:
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:  # already closed
            return
        if self.thread is not threading.current_thread():
            self.thread.join(wait)


class AlertSender:
    """Sends result dicts through a ``Notifier`` for one monitor id, and sees them delivered.

    ``send`` hands each result to an event loop of the sender's own, on a
    daemon thread started at the first alert, and returns at once, whether
    it is called from plain synchronous code (a training loop, a threaded
    server) or from a coroutine: a host's loop may end before a delivery
    does (a handler's own ``asyncio.run``), the sender's does not, and the
    host's loop never runs the deliveries. ``flush`` (or ``aflush`` from a
    coroutine) waits until every alert sent so far has been delivered or
    has failed (the notifier records failures in its log).

    No alert is lost without a record:

    - at interpreter exit, alerts still pending are waited for, up to
      ``velmar.watch.EXIT_FLUSH_TIMEOUT`` seconds in total (10); past that,
      an ERROR record on the ``velmar.watch`` logger names how many of each
      monitor were not delivered. ``close()`` is not needed for that.
    - ``close`` waits for what is pending, then stops the loop; alerts it
      gave up on are reported the same way. A ``send`` racing ``close`` from
      another thread is delivered (on a new loop, once the old one stopped).
    - in a child made by ``os.fork``, the sender starts a fresh loop at the
      child's first alert; the parent's pending alerts stay the parent's.

    Results are made JSON-ready (see ``json_ready``) before they are sent.
    """

    def __init__(self, notifier: Optional[Notifier], monitor_id: str) -> None:
        self.notifier = notifier
        self.monitor_id = monitor_id
        self.sent = 0
        self._lock = threading.Lock()
        self._loop: Optional[_AlertLoop] = None
        self._stopper: Optional[weakref.finalize] = None
        self._pending: Set["_Future[None]"] = set()

    def send(self, result: Mapping[str, Any]) -> None:
        """Hand ``result`` to the notifier; returns at once. No notifier: nothing is sent."""
        if self.notifier is None:
            return
        if not isinstance(result, Mapping):
            raise TypeError(f"an alert is a dict, got {type(result).__name__}")
        if _exit_flushed:
            logger.error(
                "Alert of monitor %r lost: sent after the interpreter's exit stopped deliveries", self.monitor_id
            )
            return
        delivery = self._deliver(json_ready(result))
        future: "_Future[None]" = _Future()
        error: Optional[BaseException] = None
        with self._lock:
            self.sent += 1
            try:
                loop, orphans = self._running_loop()
                loop.submit(delivery, future)
            except Exception as e:  # no thread can be started (the interpreter is exiting, or out of threads)
                error = e
            else:
                self._pending.add(future)
        # Logged with the lock released: a host's log handler may send alerts of its own.
        if error is not None:
            delivery.close()
            logger.error("Alert of monitor %r lost: no loop could take it", self.monitor_id, exc_info=error)
            return
        self._report_lost(orphans, "their alert loop's thread ended")
        future.add_done_callback(self._settled)

    async def _deliver(self, result: Dict[str, Any]) -> None:
        assert self.notifier is not None
        started: List["asyncio.Task[Any]"] = []
        token = _started_tasks.set(started)
        try:
            await self.notifier.dispatch(self.monitor_id, result)
        finally:
            _started_tasks.reset(token)
        # The notifier delivers in tasks it starts during dispatch: wait for
        # those, so that a settled alert means delivered (or failed, logged).
        # Emptied first: each task's context holds the list, which would hold the task.
        tasks = started[:]
        started.clear()
        if tasks:
            await asyncio.wait(tasks)

    def _settled(self, future: "_Future[None]") -> None:
        with self._lock:
            self._pending.discard(future)
        if not future.cancelled() and future.exception() is not None:
            error = future.exception()
            logger.error("Alert of monitor %r lost: the notifier refused it", self.monitor_id, exc_info=error)

    def _running_loop(self) -> Tuple[_AlertLoop, int]:
        """The sender's loop, started if there is none, and how many alerts went with a loop whose
        thread ended (called with the lock held)."""
        if self._loop is not None and self._loop.alive():
            return self._loop, 0
        orphans = len(self._pending) if self._loop is not None else 0
        if orphans:
            self._pending = set()
        loop = _AlertLoop()
        self._loop = loop
        # A sender the host drops stops its loop: the loop's thread refers to the loop, not to it.
        self._stopper = weakref.finalize(self, loop.stop, 0.0)
        self._stopper.atexit = False
        _senders.add(self)
        return loop, orphans

    def _report_lost(self, count: int, why: str) -> None:
        if count:
            logger.error("%d alert(s) of monitor %r were not delivered: %s", count, self.monitor_id, why)

    def _pending_now(self) -> List["_Future[None]"]:
        with self._lock:
            return list(self._pending)

    def flush(self, timeout: Optional[float] = 30.0) -> bool:
        """Wait until every alert sent so far is delivered (or failed, and logged by the notifier).

        ``timeout`` bounds the whole wait (None: no bound). False if it ran out first."""
        pending = self._pending_now()
        if not pending:
            return True
        _, not_done = concurrent.futures.wait(pending, timeout=timeout)
        return not not_done

    async def aflush(self, timeout: Optional[float] = None) -> bool:
        """``flush`` for a coroutine: waits without blocking the running loop."""
        pending = self._pending_now()
        if not pending:
            return True
        loop = asyncio.get_running_loop()
        all_settled = loop.create_future()
        left = [len(pending)]
        count_lock = threading.Lock()

        def settle(waiter: "asyncio.Future[None]") -> None:
            if not waiter.done():
                waiter.set_result(None)

        def one_settled(_: "_Future[None]") -> None:
            with count_lock:
                left[0] -= 1
                last = left[0] == 0
            if last:
                try:
                    loop.call_soon_threadsafe(settle, all_settled)
                except RuntimeError:  # the waiting loop has closed: nobody waits any more
                    pass

        for future in pending:
            future.add_done_callback(one_settled)
        # Waited on, not wrapped: a cancelled wait must not cancel the deliveries.
        await asyncio.wait({all_settled}, timeout=timeout)
        return all_settled.done()

    def close(self, timeout: Optional[float] = 30.0) -> bool:
        """Wait for what is pending (``timeout`` in total), then stop the loop (if one was started).

        Alerts not delivered by then are dropped with an ERROR record that names their number;
        False then. A later ``send`` starts a new loop."""
        loop = self._detach()
        # Taken after the loop: every alert it got is in it. A close racing this one may have taken
        # the loop: its alerts are waited for all the same.
        pending = self._pending_now()
        _, not_done = concurrent.futures.wait(pending, timeout=timeout)
        self._report_lost(len(not_done), f"close() waited {timeout} s for them")
        if loop is not None:
            loop.stop()
        return not not_done

    def _detach(self) -> Optional[_AlertLoop]:
        """Takes the loop away from later alerts, which start another."""
        with self._lock:
            loop, stopper = self._loop, self._stopper
            self._loop = self._stopper = None
        if stopper is not None:
            stopper.detach()
        return loop

    def _after_fork_in_child(self) -> None:
        # The parent's threads did not come along, and its lock may have been held by one that did not.
        self._lock = threading.Lock()
        if self._loop is not None:
            _parent_loops.append(self._loop)
        if self._stopper is not None:
            self._stopper.detach()
        self._loop = self._stopper = None
        self._pending = set()


def _exit_flush_timeout() -> float:
    package = sys.modules.get(__name__.rpartition(".")[0])
    value = getattr(package, "EXIT_FLUSH_TIMEOUT", EXIT_FLUSH_TIMEOUT)
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        seconds = EXIT_FLUSH_TIMEOUT
    return seconds if seconds >= 0.0 else 0.0


def _flush_at_exit() -> None:
    global _exit_flushed
    timeout = _exit_flush_timeout()
    deadline = time.monotonic() + timeout
    try:
        for sender in list(_senders):
            # Again until none is left: threads not joined yet may still be sending.
            pending = sender._pending_now()
            while pending:
                _, not_done = concurrent.futures.wait(pending, timeout=max(0.0, deadline - time.monotonic()))
                if not_done or time.monotonic() >= deadline:
                    _give_up_at_exit(sender, timeout)
                    break
                pending = sender._pending_now()
    finally:
        _exit_flushed = True


def _give_up_at_exit(sender: AlertSender, timeout: float) -> None:
    # Stopped, so that POSTs still queued do not hold the exit once the workers are joined.
    loop = sender._detach()
    left = sum(not f.done() for f in sender._pending_now())
    sender._report_lost(left, f"the interpreter's exit waited {timeout:g} s for them")
    if loop is not None:
        loop.stop(wait=1.0)


def _after_fork_in_child() -> None:
    global _exit_flushed
    _exit_flushed = False
    for sender in list(_senders):
        sender._after_fork_in_child()


# Run when the interpreter's exit begins, before the executors' worker
# threads are joined (a POST then can no longer start) and before the
# atexit callbacks; a Python without that hook gets an atexit callback.
_register_exit = getattr(threading, "_register_atexit", None)
try:
    if _register_exit is not None:
        _register_exit(_flush_at_exit)
    else:  # pragma: no cover - every supported Python has it
        import atexit

        atexit.register(_flush_at_exit)
except RuntimeError:  # imported while the interpreter exits
    pass

if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
