"""velmar_server.notifier: configuration, delivery to a real HTTP server on 127.0.0.1, log records."""

import asyncio
import gc
import inspect
import logging
import re
import subprocess
import sys
import textwrap
import traceback
import warnings
from collections import OrderedDict
from urllib.parse import urlsplit

import pytest
import requests
from support.webhooks import (
    DELIVERY_FAILED,
    EMAIL_NOTICE,
    SCHEDULING_FAILED,
    assert_ended_normally,
    body,
    closed_port_url,
    drain,
    notifier_records,
    summary,
)

from velmar_server import notifier as nt

pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


async def dispatch_and_drain(notifier, *calls):
    """Await dispatch for each (monitor_id, result), then let every delivery finish."""
    for mid, result in calls:
        assert await notifier.dispatch(mid, result) is None
    tasks = await drain()
    assert_ended_normally(tasks)
    return tasks


def run_python(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---------------------------------------------------------------- module surface


def test_logger_is_the_fixed_name_and_left_to_the_host():
    assert nt.logger is logging.getLogger("velmar_server.notifier")
    assert nt.logger.handlers == []
    assert nt.logger.level == logging.NOTSET


def test_notifier_is_a_plain_class_holding_configs_and_the_bound_on_deliveries():
    assert nt.Notifier.__bases__ == (object,)
    public = {k for k in vars(nt.Notifier) if not k.startswith("__")}
    assert public == {"configure", "dispatch", "_dispatch_one", "_post_json"}
    n = nt.Notifier()
    assert vars(n) == {"_configs": {}, "max_pending": 10000, "_pending": {}}


@pytest.mark.parametrize(
    "method, params",
    [
        ("configure", ["self", "monitor_id", "webhook_url", "email", "slack_webhook"]),
        ("dispatch", ["self", "monitor_id", "result"]),
        ("_dispatch_one", ["self", "monitor_id", "result", "config"]),
        ("_post_json", ["self", "url", "payload"]),
    ],
)
def test_signatures_take_keywords_by_their_names(method, params):
    sig = inspect.signature(getattr(nt.Notifier, method))
    assert list(sig.parameters) == params
    defaults = {p.name: p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty}
    if method == "configure":
        assert defaults == {"webhook_url": None, "email": None, "slack_webhook": None}
    else:
        assert defaults == {}
    for p in sig.parameters.values():
        assert p.annotation is inspect.Parameter.empty or isinstance(p.annotation, str)


def test_import_does_not_load_requests_first_post_does():
    out = run_python(
        """
        import sys
        import velmar_server.notifier as nt
        print("requests" in sys.modules)
        try:
            nt.Notifier()._post_json(%r, {})
        except Exception as exc:
            print(type(exc).__module__.split(".")[0])
        print("requests" in sys.modules)
    """
        % closed_port_url()
    )
    assert out.split() == ["False", "requests", "True"]


def test_without_requests_the_module_imports_and_a_delivery_logs_the_failure():
    out = run_python("""
        import asyncio, logging, sys
        sys.modules["requests"] = None          # as if it were not installed
        import velmar_server.notifier as nt
        seen = []
        class H(logging.Handler):
            def emit(self, record):
                seen.append((record.levelname, record.getMessage(), record.exc_info[0].__name__
                             if record.exc_info else None))
        nt.logger.addHandler(H())
        nt.logger.setLevel(logging.INFO)
        async def main():
            n = nt.Notifier()
            n.configure("m", webhook_url="http://127.0.0.1:9/x", email="ops@example.org")
            await n.dispatch("m", {"a": 1})
            await asyncio.gather(*(asyncio.all_tasks() - {asyncio.current_task()}))
        asyncio.run(main())
        print(seen)
    """)
    assert out.strip() == repr([("ERROR", "Notifier delivery failed for m", "ModuleNotFoundError")])


# ---------------------------------------------------------------- configure


def test_configure_builds_a_new_three_key_dict_and_replaces_the_entry():
    n = nt.Notifier()
    hook = type("Address", (str,), {})("http://h/1")  # stored as given, not copied
    assert n.configure("m", hook, "ops@example.org", "http://s/1") is None
    first = n._configs["m"]
    assert list(first.items()) == [("webhook_url", hook), ("email", "ops@example.org"), ("slack_webhook", "http://s/1")]
    assert first["webhook_url"] is hook

    n.configure("m", slack_webhook="http://s/2")
    assert n._configs["m"] == {"webhook_url": None, "email": None, "slack_webhook": "http://s/2"}
    assert n._configs["m"] is not first
    assert first["slack_webhook"] == "http://s/1"  # the old dict is left alone

    n.configure(monitor_id=7, email="", webhook_url=3.5)  # nothing is validated
    assert n._configs[7] == {"webhook_url": 3.5, "email": "", "slack_webhook": None}
    assert list(n._configs) == ["m", 7]


def test_configure_requires_the_monitor_id_and_a_hashable_one():
    n = nt.Notifier()
    with pytest.raises(TypeError, match="monitor_id"):
        n.configure()
    with pytest.raises(TypeError, match="unhashable"):
        n.configure(["m"])
    with pytest.raises(TypeError):
        n.configure("m", None, None, None, None)
    assert n._configs == {}


# ---------------------------------------------------------------- argument types


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda n: n.dispatch("m", [1, 2]), "result", "dict", "list"),
        (lambda n: n.dispatch(7, {}), "monitor_id", "str", "int"),
        (lambda n: n.dispatch(None, None), "monitor_id", "str", "NoneType"),
        (lambda n: n.dispatch(monitor_id="m", result=OrderedDict()), "result", "dict", "collections.OrderedDict"),
        (lambda n: n._dispatch_one("m", {}, None), "config", "dict", "NoneType"),
        (lambda n: n._dispatch_one(b"m", {}, {}), "monitor_id", "str", "bytes"),
        (lambda n: n._post_json(type("U", (str,), {})("http://h/"), {}), "url", "str", "U"),
        (lambda n: n._post_json("http://h/", ()), "payload", "dict", "tuple"),
    ],
)
def test_wrong_argument_types_raise_at_the_call(call, name, expected, got):
    n = nt.Notifier()
    n.configure("m", email="ops@example.org")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            call(n)
        assert str(info.value).startswith(
            "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
        )
        del info
        gc.collect()
    assert [str(w.message) for w in caught] == []  # no coroutine was made to go unawaited


def test_missing_arguments_get_the_interpreters_message():
    n = nt.Notifier()
    with pytest.raises(TypeError, match=r"dispatch\(\) missing 1 required positional argument: 'result'"):
        n.dispatch("m")
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'payload'"):
        n.dispatch("m", payload={})


# ---------------------------------------------------------------- delivery


def test_both_webhooks_get_the_same_exact_body_generic_first_then_email(server, logs):
    hook = server.route("/generic", delay=0.2)  # the Slack POST must wait for this answer
    slack = server.route("/slack")
    result = {
        "monitor": "m",
        "score": 51.25,
        "tau": 45.76,
        "alert": True,
        "detail": {"blocks": [1, 2, 3], "note": "d\u00e9rive \u2192 \u26a0", "none": None},
    }
    n = nt.Notifier()
    n.configure("m", webhook_url=hook, email="ops@example.org", slack_webhook=slack)

    asyncio.run(dispatch_and_drain(n, ("m", result)))

    generic, second = server.hits
    assert [generic.path, second.path] == ["/generic", "/slack"]
    assert generic.end < second.begin
    for hit in (generic, second):
        assert hit.json() == body(result)
        assert hit.headers["Content-Type"] == "application/json"
    assert summary(logs) == [("INFO", EMAIL_NOTICE, ("m", "ops@example.org"))]
    assert notifier_records(logs)[0].exc_info is None


@pytest.mark.parametrize(
    "channels, posted, logged",
    [
        ({}, [], []),
        ({"email": "ops"}, [], [("INFO", EMAIL_NOTICE, ("m", "ops"))]),
        ({"webhook_url": "", "slack_webhook": "/slack", "email": ""}, ["/slack"], []),
        ({"webhook_url": "/generic", "slack_webhook": None}, ["/generic"], []),
    ],
)
def test_only_truthy_channels_are_used(server, logs, channels, posted, logged):
    n = nt.Notifier()
    n.configure("m", **{k: server.url(v) if v and v[0] == "/" else v for k, v in channels.items()})
    tasks = asyncio.run(dispatch_and_drain(n, ("m", {})))
    assert len(tasks) == 1  # a delivery is scheduled even with no channel
    assert server.paths() == posted
    assert summary(logs) == logged


def test_unconfigured_monitor_schedules_and_logs_nothing(server, logs):
    n = nt.Notifier()
    n.configure(7, webhook_url=server.url("/seven"))  # accepted, but no str id can reach it
    tasks = asyncio.run(dispatch_and_drain(n, ("m", {"a": 1}), ("7", {"a": 1})))
    assert tasks == set()
    assert server.hits == [] and summary(logs) == []


def test_dispatch_returns_before_the_delivery_runs(server, logs):
    async def main():
        n = nt.Notifier()
        n.configure("m", webhook_url=server.url("/hook"), email="ops")
        result = {"step": 1}
        coro = n.dispatch("m", result)
        with pytest.raises(StopIteration) as stop:
            coro.send(None)  # completes without yielding to the loop
        assert stop.value.value is None
        (task,) = asyncio.all_tasks() - {asyncio.current_task()}
        assert not task.done()
        # The delivery works on what it was handed: the live result dict and the
        # configuration current at dispatch time.
        result["late"] = True
        n.configure("m", webhook_url=server.url("/other"))
        assert server.hits == [] and summary(logs) == []
        assert_ended_normally(await drain())

    asyncio.run(main())
    (hit,) = server.hits
    assert hit.path == "/hook" and hit.json() == body({"step": 1, "late": True})
    assert summary(logs) == [("INFO", EMAIL_NOTICE, ("m", "ops"))]


def test_deliveries_of_many_monitors_run_concurrently(server, logs):
    n = nt.Notifier()
    for i in range(4):
        n.configure("m%d" % i, webhook_url=server.route("/m%d" % i, delay=0.5))

    async def main():
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        await dispatch_and_drain(n, *(("m%d" % i, {"i": i}) for i in range(4)))
        return loop.time() - t0

    elapsed = asyncio.run(main())
    assert sorted(server.paths()) == ["/m0", "/m1", "/m2", "/m3"]
    assert elapsed < 1.5  # not four 0.5 s answers one after another


def test_post_json_is_a_blocking_post_that_raises(server):
    n = nt.Notifier()
    assert n._post_json(server.url("/ok"), {"a": [1, 2]}) is None
    assert server.hits[0].json() == body({"a": [1, 2]})
    with pytest.raises(requests.HTTPError):
        n._post_json(server.route("/bad", status=503), {})


def test_post_json_posts_the_payload_itself_with_a_five_second_timeout(server, monkeypatch):
    calls = []

    def post(session, *args, **kwargs):
        calls.append((args, kwargs))
        return real_post(session, *args, **kwargs)

    real_post = requests.Session.post
    monkeypatch.setattr(requests.Session, "post", post)
    payload = {"a": 1}
    nt.Notifier()._post_json(server.url("/ok"), payload)
    ((args, kwargs),) = calls
    assert args == (server.url("/ok"),)
    assert kwargs == {"json": payload, "timeout": 5.0} and kwargs["json"] is payload


# ---------------------------------------------------------------- delivery failures


# Each case gives (address of the failing channel, result, expected error type).
def _refused(server, monkeypatch):
    return closed_port_url(), {"a": 1}, requests.ConnectionError


def _timeout(server, monkeypatch):
    # The real 5 s timeout is shown once in test_a_webhook_that_never_answers_times_out_after_five_seconds;
    # here the same failure path, sooner.
    real_post = requests.Session.post
    monkeypatch.setattr(requests.Session, "post", lambda s, url, **kw: real_post(s, url, **{**kw, "timeout": 0.3}))
    return server.route("/stall", hold=True), {"a": 1}, requests.Timeout


def _status(code):
    def case(server, monkeypatch):
        return server.route("/fails", status=code), {"a": 1}, requests.HTTPError

    return case


def _address_not_a_string(server, monkeypatch):
    return server.url("/never").encode(), {"a": 1}, TypeError


# These fail whatever the address, so the first channel is the one that fails.
def _unencodable(value, error):
    def case(server, monkeypatch):
        return server.url("/first"), {"a": value}, error

    return case


def _cyclic():
    inner = {}
    inner["self"] = inner
    return inner


def _nested(depth):
    top = cur = {}
    for _ in range(depth):
        cur["a"] = cur = {}
    return top


def _requests_missing(server, monkeypatch):
    monkeypatch.setitem(sys.modules, "requests", None)
    return server.url("/first"), {"a": 1}, ImportError


ADDRESS_FAILURES = {
    "connection refused": _refused,
    "timeout": _timeout,
    "status 500": _status(500),
    "status 404": _status(404),
    "address not a string": _address_not_a_string,
}
OTHER_FAILURES = {
    "set in result": _unencodable({1, 2}, TypeError),
    "nan in result": _unencodable(float("nan"), requests.exceptions.InvalidJSONError),
    "cycle in result": _unencodable(_cyclic(), (ValueError, requests.exceptions.InvalidJSONError)),
    "result nested past the recursion limit": _unencodable(_nested(100_000), RecursionError),
    "requests missing": _requests_missing,
}


@pytest.mark.parametrize(
    "case, failing",
    [(c, ch) for c in ADDRESS_FAILURES for ch in ("webhook_url", "slack_webhook")]
    + [(c, "webhook_url") for c in OTHER_FAILURES],
)
def test_a_failed_post_logs_one_error_and_skips_the_later_channels(server, logs, monkeypatch, case, failing):
    bad_url, result, error = {**ADDRESS_FAILURES, **OTHER_FAILURES}[case](server, monkeypatch)
    n = nt.Notifier()
    n.configure(
        "bad",
        email="ops",
        **{"webhook_url": server.url("/first"), "slack_webhook": server.url("/second"), failing: bad_url},
    )
    # Another monitor delivers alongside; without requests nothing can be posted.
    n.configure("good", email="ops2", webhook_url=None if case == "requests missing" else server.url("/other"))

    asyncio.run(dispatch_and_drain(n, ("bad", result), ("good", {"b": 2})))

    paths = [p for p in server.paths() if p != "/other"]
    if failing == "slack_webhook":
        assert paths[0] == "/first"
    assert "/second" not in paths  # nothing is attempted after a failure
    assert ("/other" in server.paths()) == (case != "requests missing")
    assert sorted(summary(logs)) == [("ERROR", DELIVERY_FAILED, ("bad",)), ("INFO", EMAIL_NOTICE, ("good", "ops2"))]
    (record,) = [r for r in notifier_records(logs) if r.levelno == logging.ERROR]
    assert issubclass(record.exc_info[0], error)
    assert record.exc_info[2] is not None


@pytest.mark.slow
def test_a_webhook_that_never_answers_times_out_after_five_seconds(server, logs):
    n = nt.Notifier()
    n.configure("m", webhook_url=server.route("/stall", hold=True), slack_webhook=server.url("/slack"), email="ops")

    async def main():
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        await dispatch_and_drain(n, ("m", {}))
        return loop.time() - t0

    elapsed = asyncio.run(main())
    assert 4.5 < elapsed < 9.0
    assert server.paths() == ["/stall"]
    (record,) = notifier_records(logs)
    assert (record.msg, record.args) == (DELIVERY_FAILED, ("m",))
    assert issubclass(record.exc_info[0], requests.ReadTimeout)


# ---------------------------------------------------------------- scheduling failures


class _Keep(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


def test_driving_dispatch_with_no_running_loop_logs_and_returns(monkeypatch):
    # Records kept by a handler of our own, so that dropping them drops the
    # failure's traceback and whatever its frames hold.
    keep = _Keep()
    monkeypatch.setattr(nt.logger, "propagate", False)
    monkeypatch.setattr(nt.logger, "handlers", [keep])
    n = nt.Notifier()
    n.configure("m", webhook_url="http://127.0.0.1:9/x")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = n.dispatch("m", {})
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value is None
        (record,) = keep.records
        assert (record.levelname, record.msg, record.args) == ("ERROR", SCHEDULING_FAILED, ("m",))
        assert record.exc_info[0] is RuntimeError
        del coro, stop, record
        keep.records.clear()
        gc.collect()
    # The delivery that could not be scheduled is not reported as never awaited.
    assert [str(w.message) for w in caught] == []


class _Boom(Exception):
    pass


class _Fatal(BaseException):
    pass


def test_a_failing_task_factory_is_a_logged_scheduling_failure(logs):
    async def main(error):
        loop = asyncio.get_running_loop()

        def factory(loop, coro, **kw):
            coro.close()
            raise error("refused")

        loop.set_task_factory(factory)
        n = nt.Notifier()
        n.configure("m", email="ops")
        try:
            return await n.dispatch("m", {})
        finally:
            loop.set_task_factory(None)

    assert asyncio.run(main(_Boom)) is None
    assert summary(logs) == [("ERROR", SCHEDULING_FAILED, ("m",))]
    assert notifier_records(logs)[0].exc_info[0] is _Boom
    with pytest.raises(_Fatal):  # only ordinary errors are caught
        asyncio.run(main(_Fatal))
    assert len(notifier_records(logs)) == 1


# ---------------------------------------------------------------- addresses kept out of the logs


def _formatted(record):
    return logging.Formatter("%(levelname)s %(name)s %(message)s").format(record)


@pytest.mark.parametrize(
    "case, address, status",
    [
        ("error status", "http://127.0.0.1:{port}/services/SECRETPATH?token=SECRETQUERY", 500),
        ("client error", "http://127.0.0.1:{port}/hook/SECRETPATH?sig=SECRETQUERY", 403),
        ("credentials", "http://SECRETUSER:SECRETPASS@127.0.0.1:{port}/SECRETPATH", 500),
        ("root path, secret query", "http://127.0.0.1:{port}/?key=SECRETQUERY", 500),
        ("connection refused", "http://127.0.0.1:{closed}/services/SECRETPATH?token=SECRETQUERY", None),
        ("refused, quoted path", "http://127.0.0.1:{closed}/h\u00f6\u00f6k/SECRET PATH?t=SECRET\u00e9", None),
        ("unknown scheme", "ftp://127.0.0.1/SECRETPATH?t=SECRETQUERY", None),
        ("no scheme", "127.0.0.1/SECRETPATH?t=SECRETQUERY", None),
    ],
)
@pytest.mark.parametrize("channel", ["webhook_url", "slack_webhook"])
def test_failure_records_mask_the_configured_address(server, logs, case, address, status, channel):
    closed = closed_port_url().rsplit(":", 1)[1].split("/")[0]
    url = address.format(port=server.port, closed=closed)
    server.route(urlsplit(url).path, status=status or 200)
    n = nt.Notifier()
    n.configure("m", **{channel: url})
    asyncio.run(dispatch_and_drain(n, ("m", {"a": 1})))

    (record,) = notifier_records(logs)
    assert (record.levelname, record.msg, record.args) == ("ERROR", DELIVERY_FAILED, ("m",))
    exc = record.exc_info[1]
    assert isinstance(exc, requests.RequestException)
    text = _formatted(record)
    assert "SECRET" not in text
    assert "SECRET" not in "".join(traceback.format_exception(exc))
    # What helps to diagnose stays: the exception type, the host, and the frames.
    assert type(exc).__name__ in text
    if "scheme" not in case:
        assert "127.0.0.1" in text
    if status:
        assert re.search(r"for url: http://(\*+@)?127\.0\.0\.1:%d/" % server.port, text)
        assert "%d Client Error" % status in text or "%d Server Error" % status in text
    if "refused" in case:
        assert "Max retries exceeded" in text and "Connection refused" in text
        assert exc.__context__ is not None  # the chain of causes is kept
    assert len(traceback.extract_tb(exc.__traceback__)) >= 2


def test_the_email_notice_is_not_masked(logs):
    n = nt.Notifier()
    n.configure("m", email="https://ops.example.org/SECRET")
    asyncio.run(dispatch_and_drain(n, ("m", {})))
    assert summary(logs) == [("INFO", EMAIL_NOTICE, ("m", "https://ops.example.org/SECRET"))]
