"""The notifier used as a hostile or careless host would use it: closed loops, odd
arguments, forgotten awaits, secrets in malformed addresses, handlers that raise."""

import asyncio
import gc
import logging
import os
import sys
import traceback
import warnings
import weakref

import pytest

from velmar_server import notifier as nt

from notifier_support import (DELIVERY_FAILED, EMAIL_NOTICE, SCHEDULING_FAILED, closed_port_url, drain,
                              notifier_records, rss_kb, summary)

pytest_plugins = ["notifier_support"]  # its fixtures: server, child_server, logs


class _Blob:
    """A result's payload that can be watched through a weak reference."""

    def __init__(self, size):
        self.data = os.urandom(size)


@pytest.fixture
def posts_never_finish(monkeypatch):
    """Every webhook POST stays in flight: awaiting it waits for a future nothing
    resolves. The futures are kept only weakly, as the worker thread's would be
    by nothing the delivery task does not hold itself."""
    futures = []

    def to_thread(func, *args):
        fut = asyncio.get_running_loop().create_future()
        futures.append(weakref.ref(fut))
        return fut

    monkeypatch.setattr(asyncio, "to_thread", to_thread)
    # Pending tasks of a dropped loop are reported when they are destroyed.
    monkeypatch.setattr(logging.getLogger("asyncio"), "disabled", True)
    return futures


def _dispatch_on_a_loop_then_close_it(notifier, results):
    loop = asyncio.new_event_loop()

    async def main():
        for r in results:
            await notifier.dispatch("m", r)
        await asyncio.sleep(0)             # every delivery now waits on its POST

    loop.run_until_complete(main())
    loop.close()
    return weakref.ref(loop)


# ---------------------------------------------------------------- closed loops, tasks in flight

def test_deliveries_in_flight_on_a_closed_loop_are_released_with_the_loop(posts_never_finish):
    n = nt.Notifier()
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")
    blobs, loops = [], []
    for _ in range(5):
        results = [{"blob": _Blob(16)} for _ in range(20)]
        blobs += [weakref.ref(r["blob"]) for r in results]
        loops.append(_dispatch_on_a_loop_then_close_it(n, results))
        del results
    gc.collect()
    assert [ref() for ref in loops] == [None] * 5
    assert sum(ref() is not None for ref in blobs) == 0


@pytest.mark.skipif(bool(os.environ.get("VELMAR_SANITIZE")), reason="the sanitizer build inflates memory")
def test_memory_stays_bounded_over_many_closed_loops(posts_never_finish):
    n = nt.Notifier()
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")
    _dispatch_on_a_loop_then_close_it(n, [{"blob": _Blob(100_000)} for _ in range(50)])  # warm-up
    gc.collect()
    before = rss_kb()
    for _ in range(20):
        _dispatch_on_a_loop_then_close_it(n, [{"blob": _Blob(100_000)} for _ in range(300)])
        gc.collect()     # a closed loop and its tasks are cyclic garbage, as any loop is
    # Kept for good, 20 loops of 300 results of 100 KB are about 600 MB.
    growth = rss_kb() - before
    assert growth < 60_000


def test_a_delivery_in_flight_is_never_collected(posts_never_finish, logs):
    n = nt.Notifier()
    n.configure("m", webhook_url="http://127.0.0.1:9/hook", email="ops")

    async def main():
        await n.dispatch("m", {"a": 1})
        await asyncio.sleep(0)
        (post,) = posts_never_finish
        for _ in range(3):
            gc.collect()
            await asyncio.sleep(0)
        assert post() is not None, "the delivery was collected while its POST was in flight"
        post().set_result(None)
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(main())
    assert summary(logs) == [("INFO", EMAIL_NOTICE, ("m", "ops"))]


class _SlottedLoop(asyncio.SelectorEventLoop):
    """A loop that takes no attributes of ours, as compiled loops do not."""

    __slots__ = ()

    def __setattr__(self, name, value):
        if name.startswith("_velmar"):
            raise AttributeError(name)
        super().__setattr__(name, value)


def test_loops_that_take_no_attributes_are_released_once_closed(posts_never_finish):
    n = nt.Notifier()
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")
    blobs = []

    def round_on(loop):
        results = [{"blob": _Blob(16)} for _ in range(10)]
        blobs.extend(weakref.ref(r["blob"]) for r in results)

        async def main():
            for r in results:
                await n.dispatch("m", r)
            await asyncio.sleep(0)

        loop.run_until_complete(main())
        loop.close()

    for _ in range(3):
        round_on(_SlottedLoop())
    gc.collect()
    # All but the last loop's are gone at the next dispatch; that one's at the next after it.
    assert sum(ref() is not None for ref in blobs) <= 10
    round_on(asyncio.new_event_loop())
    gc.collect()
    assert sum(ref() is not None for ref in blobs) == 0


# ---------------------------------------------------------------- credentials in malformed addresses

_CREDENTIAL_ADDRESSES = [
    ("slash", "http://SECRETUSER:SECRET1/SECRET2@127.0.0.1:{port}/hook"),
    ("space", "http://SECRETUSER:SECRET1 SECRET2@127.0.0.1:{port}/hook"),
    ("hash", "http://SECRETUSER:SECRET1#SECRET2@127.0.0.1:{port}/hook"),
    ("question mark", "http://SECRETUSER:SECRET1?SECRET2@127.0.0.1:{port}/hook"),
    ("backslash", "http://SECRETUSER:SECRET1\\SECRET2@127.0.0.1:{port}/hook"),
    ("second at", "http://SECRETUSER:SECRET1@SECRET2@127.0.0.1:{port}/hook"),
    ("second colon", "http://SECRETUSER:SECRET1:SECRET2@127.0.0.1:{port}/hook"),
    ("newline", "http://SECRETUSER:SECRET1\nSECRET2@127.0.0.1:{port}/hook"),
    ("NUL, printed escaped", "http://SECRETUSER:SECRET1\x00/SECRET2@127.0.0.1:{port}/hook"),
    ("lone surrogate, printed escaped", "http://SECRETUSER:SECRET1\udc80/SECRET2@127.0.0.1:{port}/hook"),
    ("non-ASCII host", "http://SECRETUSER:SECRET1/SECRET2@h\u00f6st.invalid:{port}/hook"),
    ("well formed", "http://SECRETUSER:SECRET1@127.0.0.1:{port}/hook"),
    ("percent-encoded", "http://SECRETUSER:SECRET1%2F%3F%23%20SECRET2@127.0.0.1:{port}/hook"),
    ("IPv6 host", "http://SECRETUSER:SECRET1@[::1]:{port}/hook"),
    ("IPv6 host, slash", "http://SECRETUSER:SECRET1/SECRET2@[::1]:{port}/hook"),
    ("no scheme", "SECRETUSER:SECRET1/SECRET2@127.0.0.1:{port}/hook"),
    ("scheme-relative", "//SECRETUSER:SECRET1@127.0.0.1:{port}/hook"),
    ("upper-case scheme", "HTTP://SECRETUSER:SECRET1/SECRET2@127.0.0.1:{port}/hook"),
    ("port out of range", "http://SECRETUSER:SECRET1@127.0.0.1:99999/hook"),
    ("no host", "http://SECRETUSER:SECRET1/SECRET2@/hook"),
    ("very long", "http://SECRETUSER:" + "SECRET1/" * 2000 + "SECRET2@127.0.0.1:{port}/hook"),
]


@pytest.mark.parametrize("case, address", _CREDENTIAL_ADDRESSES, ids=[c[0] for c in _CREDENTIAL_ADDRESSES])
def test_credentials_of_malformed_addresses_never_reach_the_record(logs, case, address):
    url = address.format(port=closed_port_url().rsplit(":", 1)[1].split("/")[0])
    n = nt.Notifier()
    n.configure("m", webhook_url=url)

    async def main():
        await n.dispatch("m", {})
        await drain()

    asyncio.run(main())
    (record,) = notifier_records(logs)
    assert (record.levelname, record.msg, record.args) == ("ERROR", DELIVERY_FAILED, ("m",))
    exc = record.exc_info[1]
    texts = [logging.Formatter("%(levelname)s %(name)s %(message)s").format(record),
             "".join(traceback.format_exception(exc)), repr(exc.args)]
    for text in texts:
        assert "SECRET" not in text
    if "127.0.0.1" in url and record.exc_info[0].__name__ == "ConnectionError":
        assert "127.0.0.1" in texts[0]       # the host still says which service failed


# ---------------------------------------------------------------- overrides and factories that break the contract

def _returns_none(self, *args):
    return None


def _raises(self, *args):
    raise ValueError("no delivery")


@pytest.mark.parametrize("dispatch_one", [_returns_none, _raises], ids=["returns None", "raises"])
def test_a_broken_delivery_override_is_one_logged_scheduling_failure(logs, monkeypatch, dispatch_one):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    n = type("Sub", (nt.Notifier,), {"_dispatch_one": dispatch_one})()
    n.configure("m", email="ops")

    async def main():
        assert await n.dispatch("m", {}) is None

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        asyncio.run(main())
        gc.collect()
    assert summary(logs) == [("ERROR", SCHEDULING_FAILED, ("m",))]
    assert unraisable == []
