"""The notifier used as a hostile or careless host would use it: closed loops, odd
arguments, forgotten awaits, secrets in malformed addresses, handlers that raise."""

import asyncio
import concurrent.futures
import gc
import json
import logging
import os
import pathlib
import random
import socket
import subprocess
import sys
import threading
import time
import traceback
import warnings
import weakref

import pytest
import requests
from support.memory import rss_kb
from support.webhooks import (
    DELIVERY_FAILED,
    EMAIL_NOTICE,
    SCHEDULING_FAILED,
    LogReceiver,
    assert_ended_normally,
    client_sockets_to,
    closed_port_url,
    drain,
    notifier_records,
    summary,
    tls_server_context,
)

from velmar_server import notifier as nt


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
        await asyncio.sleep(0)  # every delivery now waits on its POST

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


@pytest.mark.slow
@pytest.mark.skipif(bool(os.environ.get("VELMAR_SANITIZE")), reason="the sanitizer build inflates memory")
def test_memory_stays_bounded_over_many_closed_loops(posts_never_finish):
    n = nt.Notifier()
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")
    _dispatch_on_a_loop_then_close_it(n, [{"blob": _Blob(100_000)} for _ in range(50)])  # warm-up
    gc.collect()
    before = rss_kb()
    for _ in range(20):
        _dispatch_on_a_loop_then_close_it(n, [{"blob": _Blob(100_000)} for _ in range(300)])
        gc.collect()  # a closed loop and its tasks are cyclic garbage, as any loop is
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
    texts = [
        logging.Formatter("%(levelname)s %(name)s %(message)s").format(record),
        "".join(traceback.format_exception(exc)),
        repr(exc.args),
    ]
    for text in texts:
        assert "SECRET" not in text
    if "127.0.0.1" in url and record.exc_info[0].__name__ == "ConnectionError":
        assert "127.0.0.1" in texts[0]  # the host still says which service failed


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


# ---------------------------------------------------------------- endpoints that drip or stall

_HEADERS = b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
# What a webhook answers a byte at a time: each read succeeds, the answer never ends in time.
_DRIPS = {
    "status line": dict(answer=_HEADERS + b"x" * 1000),
    "body": dict(answer=_HEADERS + b"x" * 1000, first_delay=0.0, period=0.5),
    "a partial answer, then silence": dict(answer=_HEADERS[:20], period=0.2),
    "silence after a late start": dict(answer=_HEADERS + b"x" * 1000, first_delay=4.0, period=0.5),
}


@pytest.mark.slow
@pytest.mark.parametrize("kw", _DRIPS.values(), ids=_DRIPS.keys())
def test_a_post_to_a_dripping_webhook_ends_at_its_five_second_deadline(dripping, kw):
    url = dripping(**kw).url()
    t0 = time.monotonic()
    with pytest.raises(requests.Timeout, match="5-second deadline"):
        nt.Notifier()._post_json(url, {"a": 1})
    assert 4.9 < time.monotonic() - t0 < 6.5


@pytest.mark.slow
def test_dripping_webhooks_fail_in_time_and_leave_the_workers_to_other_monitors(dripping, server, logs):
    url = dripping(period=0.5).url()
    n = nt.Notifier()
    slow = ["slow%d" % i for i in range(4)]
    for mid in slow:
        n.configure(mid, webhook_url=url)
    n.configure("healthy", webhook_url=server.url("/healthy"))

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=2))
        t0 = loop.time()
        for mid in slow:
            await n.dispatch(mid, {"m": mid})
        await n.dispatch("healthy", {"m": "healthy"})
        await drain(timeout=30)
        return loop.time() - t0

    elapsed = asyncio.run(main())
    # Two workers, four drips of 5 s each ahead of the healthy alert: it goes out after about 10 s.
    assert elapsed < 14.0
    assert server.paths() == ["/healthy"]
    records = notifier_records(logs)
    assert sorted(r.args for r in records) == [(mid,) for mid in slow]
    for r in records:
        assert (r.levelname, r.msg) == ("ERROR", DELIVERY_FAILED)
        assert issubclass(r.exc_info[0], requests.ReadTimeout)


# A TLS webhook: (how it answers, what the POST raises; None when it is delivered).
_TLS_ANSWERS = {
    "answered at once": (dict(answer=_HEADERS + b"x" * 1000, period=0.0), None),
    "dripped": (dict(answer=_HEADERS + b"x" * 1000, period=0.5), requests.ReadTimeout),
}


@pytest.fixture(scope="module")
def tls_webhook(tmp_path_factory):
    made = tls_server_context(tmp_path_factory.mktemp("tls"))
    if made is None:
        pytest.skip("no openssl command to make a certificate with")
    return made


@pytest.mark.slow
@pytest.mark.parametrize("kw, error", _TLS_ANSWERS.values(), ids=_TLS_ANSWERS.keys())
def test_a_tls_webhook_is_read_under_the_same_deadline(dripping, tls_webhook, monkeypatch, kw, error):
    context, cert = tls_webhook
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert)
    url = dripping(tls=context, **kw).url()
    t0 = time.monotonic()
    if error is None:
        assert nt.Notifier()._post_json(url, {"a": 1}) is None
        return
    with pytest.raises(error, match="5-second deadline"):
        nt.Notifier()._post_json(url, {"a": 1})
    assert 4.9 < time.monotonic() - t0 < 6.5


# A webhook reached through a proxy that drips: (the webhook's address, the proxy variable), the
# webhook's host name being the proxy's to look up.
_PROXIED = {
    "forwarded by an HTTP proxy": ("http://webhook.invalid/hook", "http_proxy"),
    "tunnelled through an HTTP proxy": ("https://webhook.invalid/hook", "https_proxy"),
}


@pytest.mark.slow
@pytest.mark.parametrize("url, variable", _PROXIED.values(), ids=_PROXIED.keys())
def test_a_post_through_a_dripping_proxy_ends_at_its_deadline(dripping, monkeypatch, url, variable):
    proxy = dripping(answer=_HEADERS + b"x" * 1000, period=0.5).url("")
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    monkeypatch.setenv(variable, proxy)
    t0 = time.monotonic()
    with pytest.raises(requests.ReadTimeout, match="5-second deadline"):
        nt.Notifier()._post_json(url, {"a": 1})
    assert 4.9 < time.monotonic() - t0 < 6.5


@pytest.fixture
def resolver(monkeypatch):
    """Host names ending in ".hangs" never resolve (until the test ends); the others as usual."""
    released = threading.Event()
    real = socket.getaddrinfo

    def getaddrinfo(host, *args, **kw):
        if isinstance(host, str) and host.endswith(".hangs"):
            released.wait(30)
            raise socket.gaierror(socket.EAI_AGAIN, "the resolver gave up")
        return real(host, *args, **kw)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    yield
    released.set()


# A webhook by host name: (its host, what the POST raises; None when it is delivered).
_LOOKUPS = {"resolved": ("localhost", None), "a resolver that hangs": ("webhook.hangs", requests.ConnectTimeout)}


@pytest.mark.slow
@pytest.mark.parametrize("host, error", _LOOKUPS.values(), ids=_LOOKUPS.keys())
def test_looking_up_the_host_name_counts_against_the_deadline(server, resolver, host, error):
    url = "http://%s:%d/named" % (host, server.port)
    t0 = time.monotonic()
    if error is None:
        assert nt.Notifier()._post_json(url, {"a": 1}) is None
        assert server.paths() == ["/named"]
        return
    with pytest.raises(error, match="5-second deadline"):
        nt.Notifier()._post_json(url, {"a": 1})
    assert 4.9 < time.monotonic() - t0 < 6.5


# ---------------------------------------------------------------- hosts that share the process with a POST

# Run in a child process: an audit hook stays for the life of the interpreter.
_AUDIT_HOST = r"""
import asyncio, json, sys, threading, time
sys.path.insert(0, {tests!r})
from support.webhooks import DrippingServer, WebhookServer, drain

def refuse_new_hooks(event, args):
    if event == "sys.addaudithook":
        raise {error}("this host allows no further audit hooks")

sys.addaudithook(refuse_new_hooks)
from velmar_server import notifier as nt

server, drip = WebhookServer(), DrippingServer(period=0.5)
n = nt.Notifier()
n.configure("m", webhook_url=server.url("/alert"))

async def alerts():
    for i in range(3):
        await n.dispatch("m", {{"i": i}})
    await drain()

asyncio.run(alerts())
dripped = ["still running after 15 s"]

def post():
    try:
        n._post_json(drip.url(), {{}})
        dripped[0] = "answered"
    except Exception as e:
        dripped[0] = "%s: %s" % (type(e).__name__, e)

t0 = time.monotonic()
worker = threading.Thread(target=post, daemon=True)
worker.start()
worker.join(15)
print(json.dumps({{"delivered": len(server.hits), "dripped": dripped[0], "seconds": time.monotonic() - t0}}))
"""


@pytest.mark.slow
@pytest.mark.parametrize("error", ["PermissionError", "RuntimeError"])
def test_a_host_audit_hook_that_refuses_new_hooks_changes_nothing(error):
    code = _AUDIT_HOST.format(tests=str(pathlib.Path(__file__).parent), error=error)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["delivered"] == 3, proc.stderr
    assert seen["dripped"].startswith("ReadTimeout:") and "5-second deadline" in seen["dripped"], seen
    assert seen["seconds"] < 8.0


def _os_system(listing):
    assert os.system("ls -l /proc/self/fd > %s" % listing) == 0


def _subprocess_keeping_descriptors(listing):
    with open(listing, "w") as f:
        subprocess.run(["ls", "-l", "/proc/self/fd"], stdout=f, close_fds=False, check=True)


@pytest.mark.skipif(not os.path.exists("/proc/net/tcp"), reason="reads the socket table of /proc")
@pytest.mark.parametrize("start", [_os_system, _subprocess_keeping_descriptors], ids=["os.system", "subprocess"])
def test_a_program_started_during_a_post_holds_no_copy_of_its_socket(server, tmp_path, start):
    url = server.route("/held", hold=True)
    post = threading.Thread(target=nt.Notifier()._post_json, args=(url, {}))
    post.start()
    try:
        assert server.wait_for(1) == 1
        ours = client_sockets_to(server.port)
        assert ours, "the POST's connection is not in the socket table"
        listing = tmp_path / "fds"
        start(listing)
        held = {
            line.rsplit("socket:[", 1)[1].rstrip("]") for line in listing.read_text().splitlines() if "socket:[" in line
        }
        assert not held & ours, "the child holds the webhook's socket"
    finally:
        server.release()
        post.join(10)


@pytest.mark.slow
def test_a_host_socket_connected_on_the_posts_thread_is_left_alone(dripping, logs):
    """The host logs urllib3's DEBUG records to a SocketHandler, which connects on the POST's thread
    while the POST runs; the notifier's own failure record goes out on the same connection."""
    receiver = LogReceiver()
    handler = receiver.handler()
    urllib3_logger = logging.getLogger("urllib3")
    level = urllib3_logger.level
    urllib3_logger.setLevel(logging.DEBUG)
    for logger in (urllib3_logger, nt.logger):
        logger.addHandler(handler)
    n = nt.Notifier()
    n.configure("m", webhook_url=dripping(period=0.5).url())
    try:

        async def main():
            await n.dispatch("m", {})
            await drain()

        asyncio.run(main())
        assert receiver.wait_for(DELIVERY_FAILED % "m"), "the failure record never reached the host's log server"
        assert (receiver.connections, receiver.ended) == (1, 0), "the host's connection was cut"
    finally:
        for logger in (urllib3_logger, nt.logger):
            logger.removeHandler(handler)
        urllib3_logger.setLevel(level)
        handler.close()
        receiver.close()
    (record,) = notifier_records(logs)
    assert issubclass(record.exc_info[0], requests.ReadTimeout)


# ---------------------------------------------------------------- the bound on deliveries held


def test_results_beyond_max_pending_are_dropped_with_a_record_per_monitor(posts_never_finish, logs):
    n = nt.Notifier(max_pending=5)
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")
    n.configure("other", webhook_url="http://127.0.0.1:9/hook")
    blobs = []

    async def main():
        for _ in range(12):
            r = {"blob": _Blob(16)}
            blobs.append(weakref.ref(r["blob"]))
            await n.dispatch("m", r)
        del r
        for _ in range(3):
            await n.dispatch("other", {})
        await asyncio.sleep(0)
        gc.collect()
        assert n._pending == {"m": 5, "other": 3}
        assert sum(ref() is not None for ref in blobs) == 5  # the dropped results are not kept
        for post in posts_never_finish[:2]:
            post().set_result(None)  # two of m's finish ...
        for _ in range(3):
            await asyncio.sleep(0)
        assert n._pending == {"m": 3, "other": 3}
        n.max_pending = 4
        for _ in range(2):
            await n.dispatch("m", {})  # ... room for one more under the new bound
        await asyncio.sleep(0)
        for post in posts_never_finish[2:]:
            post().set_result(None)
        await drain()
        assert n._pending == {}

    asyncio.run(main())
    records = notifier_records(logs)
    assert [(r.levelname, r.msg, r.args) for r in records] == [("ERROR", SCHEDULING_FAILED, ("m",))] * 8
    assert all(r.exc_info[0] is RuntimeError and "max_pending" in str(r.exc_info[1]) for r in records)


def test_deliveries_that_go_with_a_closed_loop_give_their_places_back(posts_never_finish, logs):
    n = nt.Notifier(max_pending=5)
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")
    for _ in range(3):
        _dispatch_on_a_loop_then_close_it(n, [{} for _ in range(5)])
        gc.collect()
        assert n._pending == {}
    assert summary(logs) == []


class _PythonDelivery(nt.Notifier):
    async def _dispatch_one(self, monitor_id, result, config):
        await asyncio.to_thread(self._post_json, config["webhook_url"], result)


class _Task(asyncio.Task):
    pass


def _wrapping_factory(loop, coro, **kw):
    async def wrapper():
        return await coro

    return asyncio.Task(wrapper(), loop=loop, **kw)


# How a delivery is scheduled: (notifier class, task factory).
_ROUTES = [
    pytest.param(nt.Notifier, None, id="ours"),
    pytest.param(_PythonDelivery, None, id="a Python override"),
    pytest.param(
        nt.Notifier,
        _wrapping_factory,
        id="a factory that wraps it",
        # cancelled before the wrapper first runs, it never awaits the delivery
        marks=pytest.mark.filterwarnings("ignore:coroutine 'Notifier._dispatch_one' was never awaited"),
    ),
    pytest.param(nt.Notifier, lambda loop, coro, **kw: _Task(coro, loop=loop, **kw), id="a Task subclass"),
    pytest.param(
        nt.Notifier,
        getattr(asyncio, "eager_task_factory", None),
        id="started eagerly",
        marks=pytest.mark.skipif(not hasattr(asyncio, "eager_task_factory"), reason="Python 3.12 and later"),
    ),
]


def _finish(posts, tasks):
    for post in posts:
        post().set_result(None)


def _fail(posts, tasks):
    for post in posts:
        post().set_exception(requests.ConnectionError("refused"))


def _cancel(posts, tasks):
    for task in tasks:
        task.cancel()


# How the deliveries end, and when: (how, before their first step).
_ENDINGS = {
    "posted": (_finish, False),
    "failed": (_fail, False),
    "cancelled in flight": (_cancel, False),
    "cancelled before their first step": (_cancel, True),
}


@pytest.mark.parametrize("ending", _ENDINGS.values(), ids=_ENDINGS.keys())
@pytest.mark.parametrize("cls, factory", _ROUTES)
def test_every_end_of_a_delivery_gives_its_place_back_and_lets_go_of_its_task(
    posts_never_finish, logs, cls, factory, ending
):
    how, at_once = ending
    n = cls(max_pending=3)
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")

    async def round_of_three():
        before = asyncio.all_tasks()
        for _ in range(3):
            await n.dispatch("m", {})
        tasks = list(asyncio.all_tasks() - before)
        assert len(tasks) == 3 and n._pending == {"m": 3}
        if not at_once:
            await asyncio.sleep(0)  # each waits on its POST
        how([p for p in posts_never_finish if p() is not None and not p().done()], tasks)
        refs = [weakref.ref(t) for t in tasks]
        del tasks
        await drain()
        gc.collect()
        assert n._pending == {}
        assert [r() for r in refs] == [None] * 3  # nothing holds the ended tasks

    async def main():
        asyncio.get_running_loop().set_task_factory(factory)
        await round_of_three()
        await round_of_three()  # room for as many again

    asyncio.run(main())
    assert SCHEDULING_FAILED not in [r.msg for r in notifier_records(logs)]


@pytest.mark.slow
@pytest.mark.skipif(bool(os.environ.get("VELMAR_SANITIZE")), reason="the sanitizer build inflates memory")
def test_memory_stays_flat_however_long_the_endpoint_stalls(posts_never_finish, logs):
    n = nt.Notifier(max_pending=50)
    n.configure("m", webhook_url="http://127.0.0.1:9/hook")

    async def main():
        for _ in range(200):  # warm-up, and the bound reached
            await n.dispatch("m", {"blob": _Blob(100_000)})
        await asyncio.sleep(0)
        gc.collect()
        before = rss_kb()
        for _ in range(3000):
            await n.dispatch("m", {"blob": _Blob(100_000)})
        await asyncio.sleep(0)
        gc.collect()
        return rss_kb() - before

    logs.handler.setLevel(logging.CRITICAL)  # 3,000 records of their own are not the measure
    growth = asyncio.run(main())
    # Kept, 3,000 results of 100 KB are about 300 MB.
    assert growth < 30_000


@pytest.mark.parametrize("value, error", [(0, ValueError), (-3, ValueError), ("5", TypeError), (None, TypeError)])
def test_max_pending_must_be_a_positive_number(value, error):
    with pytest.raises(error, match="max_pending"):
        nt.Notifier(max_pending=value)


def test_max_pending_converts_as_a_declared_int():
    assert nt.Notifier(max_pending=2.9).max_pending == 2
    assert nt.Notifier().max_pending == 10000


@pytest.mark.slow
def test_a_sweep_of_webhooks_with_random_delays_and_partial_answers(dripping, logs):
    rng = random.Random(18)
    whole = b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + b"y" * 40
    cases = []
    for i in range(24):
        answer = whole[: rng.randrange(len(whole) + 1)] if i % 3 else whole
        period, first_delay = rng.choice([0.0, 0.001, 0.02, 0.2]), rng.choice([0.0, 0.5, 2.0, 4.0, 6.0])
        server = dripping(answer=answer, period=period, first_delay=first_delay)
        cases.append(("m%02d" % i, server, first_delay + period * len(answer) if answer == whole else None))
    n = nt.Notifier()
    for mid, server, _ in cases:
        n.configure(mid, webhook_url=server.url())

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)))
        t0 = loop.time()
        for mid, _, _ in cases:
            await n.dispatch(mid, {"m": mid})
        assert_ended_normally(await drain(timeout=30))
        return loop.time() - t0

    elapsed = asyncio.run(main())
    assert elapsed < 7.0  # every one ended, answered or cut at its deadline
    failed = {r.args[0] for r in notifier_records(logs)}
    assert all(r.msg == DELIVERY_FAILED for r in notifier_records(logs))
    assert len(failed) == len(notifier_records(logs))
    for mid, _, answered_after in cases:
        if answered_after is not None and answered_after < 4.0:
            assert mid not in failed, "%s answered in %.1f s and still failed" % (mid, answered_after)
        if answered_after is None or answered_after > 5.5:
            assert mid in failed, "%s never answered in time and did not fail" % mid
