"""Hands flagged results to a ``Notifier`` from synchronous or asynchronous code."""

from __future__ import annotations

import asyncio
import threading
from concurrent.futures import Future
from typing import Any, Dict, List, Optional

from velmar_server.notifier import Notifier


class AlertSender:
    """Sends result dicts through a ``Notifier`` for one monitor id.

    ``Notifier.dispatch`` schedules its delivery on the running event loop.
    Called from a coroutine, ``send`` schedules it on the host's loop; called
    from plain synchronous code (a training loop, a threaded server), it hands
    the result to a loop of its own on a daemon thread, started at the first
    alert. ``flush`` waits until every alert sent so far has been delivered
    or has failed (the notifier records failures in its log).
    """

    def __init__(self, notifier: Optional[Notifier], monitor_id: str) -> None:
        self.notifier = notifier
        self.monitor_id = monitor_id
        self.sent = 0
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._pending: List[Future[Any]] = []
        self._host_tasks: "set[asyncio.Task[Any]]" = set()

    def send(self, result: Dict[str, Any]) -> None:
        """Hand ``result`` to the notifier; returns at once. No notifier: nothing is sent."""
        if self.notifier is None:
            return
        self.sent += 1
        try:
            host_loop = asyncio.get_running_loop()
        except RuntimeError:
            host_loop = None
        if host_loop is not None:
            task = host_loop.create_task(self._deliver(result))
            self._host_tasks.add(task)
            task.add_done_callback(self._host_tasks.discard)
            return
        loop = self._own_loop()
        future = asyncio.run_coroutine_threadsafe(self._deliver(result), loop)
        with self._lock:
            self._pending = [f for f in self._pending if not f.done()]
            self._pending.append(future)

    async def _deliver(self, result: Dict[str, Any]) -> None:
        assert self.notifier is not None
        before = asyncio.all_tasks()
        await self.notifier.dispatch(self.monitor_id, result)
        # The notifier delivers in tasks it starts during dispatch: wait for
        # those (and only those, the host's loop runs tasks of its own), so
        # that flush() means delivered.
        started = [t for t in asyncio.all_tasks() - before if t is not asyncio.current_task()]
        if started:
            await asyncio.wait(started)

    def _own_loop(self) -> asyncio.AbstractEventLoop:
        with self._lock:
            if self._loop is None:
                loop = asyncio.new_event_loop()
                thread = threading.Thread(target=loop.run_forever, name="velmar-alerts", daemon=True)
                thread.start()
                self._loop, self._thread = loop, thread
            return self._loop

    def flush(self, timeout: Optional[float] = 30.0) -> bool:
        """Wait until the alerts sent from synchronous code are delivered; False on timeout."""
        with self._lock:
            pending = list(self._pending)
        for future in pending:
            try:
                future.result(timeout=timeout)
            except TimeoutError:
                return False
            except Exception:  # delivery failures are the notifier's to log
                pass
        return True

    async def aflush(self) -> None:
        """Wait until the alerts sent from coroutines are delivered."""
        if self._host_tasks:
            await asyncio.wait(set(self._host_tasks))

    def close(self) -> None:
        """Deliver what is pending, then stop the background loop (if one was started)."""
        self.flush()
        with self._lock:
            loop, thread = self._loop, self._thread
            self._loop = self._thread = None
        if loop is not None and thread is not None:
            loop.call_soon_threadsafe(loop.stop)
            thread.join(timeout=5.0)
            if not thread.is_alive():
                loop.close()
