"""The notifier's coroutines behave as Python's own under asyncio and when driven by hand."""

import asyncio
import collections.abc
import gc
import inspect
import logging
import re
import subprocess
import sys
import warnings

import pytest
from support.webhooks import (
    DELIVERY_FAILED,
    EMAIL_NOTICE,
    assert_ended_normally,
    body,
    drain,
    notifier_records,
    summary,
)

from velmar_server import notifier as nt

pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


def test_dispatch_and_dispatch_one_are_coroutine_functions():
    n = nt.Notifier()
    for f in (nt.Notifier.dispatch, n.dispatch, nt.Notifier._dispatch_one, n._dispatch_one):
        assert asyncio.iscoroutinefunction(f)
        assert inspect.iscoroutinefunction(f)
    for f in (nt.Notifier.__init__, n.configure, n._post_json):
        assert not asyncio.iscoroutinefunction(f)
        assert not inspect.iscoroutinefunction(f)


@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda n: n.dispatch("m", {}), "Notifier.dispatch"),
        (lambda n: n._dispatch_one("m", {}, {}), "Notifier._dispatch_one"),
    ],
)
def test_calls_return_coroutine_objects(make, qualname):
    coro = make(nt.Notifier())
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__qualname__ == qualname and qualname in repr(coro)
    assert coro.cr_running is False
    coro.close()


# ------------------------------------------------- driven by hand, against Python's own coroutine


async def _reference():
    return None


def _outcome(op, coro):
    try:
        value = op(coro)
    except StopIteration as stop:
        return ("StopIteration", stop.value)
    except BaseException as exc:  # noqa: B902 - the outcome is what is compared
        return (type(exc).__name__, str(exc))
    return ("returned", value)


_OPS = {
    "send None": lambda c: c.send(None),
    "send 1": lambda c: c.send(1),
    "throw ValueError": lambda c: c.throw(ValueError("thrown")),
    "throw class": lambda c: c.throw(KeyError),
    "throw 42": lambda c: c.throw(42),
    "close": lambda c: c.close(),
    "next": lambda c: next(iter(c.__await__())),
}


@pytest.mark.parametrize(
    "ops",
    [
        ["send None", "send None", "close", "throw ValueError"],
        ["send 1", "send None"],
        ["throw ValueError", "send None", "close"],
        ["throw class", "next"],
        ["throw 42", "send None"],
        ["close", "send None", "throw ValueError", "close"],
        ["next", "next"],
    ],
)
def test_send_throw_close_by_hand_as_a_python_coroutine(ops):
    # An unconfigured monitor: the dispatch coroutine returns None at its first step.
    ours = nt.Notifier().dispatch("unconfigured", {})
    theirs = _reference()
    assert [_outcome(_OPS[op], ours) for op in ops] == [_outcome(_OPS[op], theirs) for op in ops]
    ours.close()
    theirs.close()


# ------------------------------------------------- used against itself while it runs


def _drop_and_collect(box):
    del box["coro"]
    gc.collect()


_REENTRANT = {
    "send": lambda box: box["coro"].send(None),
    "throw": lambda box: box["coro"].throw(ValueError("thrown")),
    "throw a non-exception": lambda box: box["coro"].throw(42),
    "close": lambda box: box["coro"].close(),
    "await iterator": lambda box: next(iter(box["coro"].__await__())),
    "cr_running": lambda box: box["coro"].cr_running,
    "drop every reference": _drop_and_collect,
}


async def _python_twin_dispatch_one(monitor_id, result, config):
    try:
        if config.get("email"):
            nt.logger.info(EMAIL_NOTICE, monitor_id, config["email"])
    except Exception:
        nt.logger.exception(DELIVERY_FAILED, monitor_id)


class _Hook(logging.Handler):
    """Runs `action` on the coroutine that is logging, once, and keeps its outcome."""

    def __init__(self, action, box):
        super().__init__()
        self.action, self.box, self.outcomes, self.records = action, box, [], []

    def emit(self, record):
        self.records.append((record.levelname, record.msg, record.args))
        if not self.outcomes:
            self.outcomes.append(_outcome(self.action, self.box))


@pytest.mark.parametrize("name", list(_REENTRANT))
def test_reentrant_coroutine_use_is_refused_as_pythons(monkeypatch, name):
    monkeypatch.setattr(nt.logger, "propagate", False)
    monkeypatch.setattr(nt.logger, "level", logging.INFO)

    def run(make):
        box = {}
        hook = _Hook(_REENTRANT[name], box)
        monkeypatch.setattr(nt.logger, "handlers", [hook])
        coro = box["coro"] = make("m", {}, {"email": "ops"})
        steps = [_outcome(lambda c: c.send(None), coro) for _ in range(2)]
        return hook.outcomes, steps, hook.records

    ours = run(nt.Notifier()._dispatch_one)
    theirs = run(_python_twin_dispatch_one)
    assert ours == theirs
    assert ours[2] == [("INFO", EMAIL_NOTICE, ("m", "ops"))]


def test_awaiting_a_coroutine_that_another_task_awaits_is_refused(server):
    config = {"webhook_url": server.route("/hold", hold=True)}

    async def python_twin():
        await asyncio.sleep(30)

    async def main(coro):
        task = asyncio.create_task(coro)
        await asyncio.sleep(0.1)  # suspended in its await
        outcome = None
        try:
            await coro
        except RuntimeError as exc:
            outcome = str(exc)
        task.cancel()
        server.release()
        await drain()
        return outcome

    ours = asyncio.run(main(nt.Notifier()._dispatch_one("m", {}, config)))
    theirs = asyncio.run(main(python_twin()))
    assert ours == theirs == "coroutine is being awaited already"


def test_awaiting_a_coroutine_twice_is_refused():
    async def main():
        coro = nt.Notifier().dispatch("unconfigured", {})
        assert await coro is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await coro

    asyncio.run(main())


# ------------------------------------------------- a forgotten await


class _PythonTwin:
    async def dispatch(self, monitor_id, result):
        return None

    async def _dispatch_one(self, monitor_id, result, config):
        return None


_PythonTwin.dispatch.__qualname__ = "Notifier.dispatch"
_PythonTwin._dispatch_one.__qualname__ = "Notifier._dispatch_one"


def _in_a_cycle(coro):
    box = [coro]
    box.append(box)


_FATES = {
    "dropped": lambda c: None,
    "dropped in a cycle": _in_a_cycle,
    "closed": lambda c: c.close(),
    "thrown into": lambda c: _outcome(lambda c: c.throw(ValueError("x")), c),
    "sent into": lambda c: _outcome(lambda c: c.send(None), c),
    "driven by its await iterator": lambda c: _outcome(lambda c: next(iter(c.__await__())), c),
}


@pytest.mark.parametrize("fate", list(_FATES))
@pytest.mark.parametrize(
    "make",
    [lambda n: n.dispatch("unconfigured", {}), lambda n: n._dispatch_one("m", {}, {})],
    ids=["dispatch", "_dispatch_one"],
)
def test_a_coroutine_dropped_unstarted_warns_as_pythons(make, fate):
    def warnings_of(notifier):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _FATES[fate](make(notifier))
            gc.collect()
        return [(w.category, str(w.message), w.filename) for w in caught]

    ours = warnings_of(nt.Notifier())
    assert ours == warnings_of(_PythonTwin())
    assert bool(ours) == fate.startswith("dropped")


_DROP_SCRIPT = """
import sys
from velmar_server import notifier as nt
class Twin:
    async def dispatch(self, monitor_id, result):
        pass
Twin.dispatch.__qualname__ = "Notifier.dispatch"
make = (nt.Notifier if sys.argv[1] == "ours" else Twin)().dispatch
if sys.argv[2] == "dropped":
    make("m", {})
else:                       # left in a cycle for the collector at interpreter exit
    held = [make("m", {})]
    held.append(held)
print("done")
"""


@pytest.mark.parametrize("how", ["dropped", "at exit"])
@pytest.mark.parametrize("flags", [[], ["-W", "error"], ["-W", "ignore"]], ids=["default", "error", "ignore"])
def test_the_warning_follows_the_filters_and_survives_errors_and_exit(how, flags):
    def run(who):
        proc = subprocess.run(
            [sys.executable, *flags, "-c", _DROP_SCRIPT, who, how], capture_output=True, text=True, timeout=60
        )
        return proc.returncode, proc.stdout, re.sub(r"0x[0-9a-f]+", "0x", proc.stderr)

    ours = run("ours")
    assert ours == run("twin")
    assert ours[:2] == (0, "done\n")
    assert ("coroutine 'Notifier.dispatch' was never awaited" in ours[2]) == (flags != ["-W", "ignore"])


# ------------------------------------------------- under asyncio


def test_await_create_task_gather_and_wait_for(server, logs):
    n = nt.Notifier()
    n.configure("m", webhook_url=server.url("/hook"), email="ops")
    direct = {"webhook_url": server.url("/direct"), "email": None}

    async def main():
        assert await n.dispatch("m", {"k": 1}) is None
        assert await asyncio.create_task(n.dispatch("m", {"k": 2})) is None
        assert await asyncio.gather(n.dispatch("m", {"k": 3}), n._dispatch_one("m", {"k": 4}, direct)) == [None, None]
        assert await asyncio.wait_for(n.dispatch("m", {"k": 5}), 5) is None
        assert await asyncio.wait_for(n._dispatch_one("m", {"k": 6}, direct), 5) is None
        assert_ended_normally(await drain())

    asyncio.run(main(), debug=True)
    got = sorted((h.path, h.json()) for h in server.hits)
    assert got == sorted(
        [("/hook", body({"k": k})) for k in (1, 2, 3, 5)] + [("/direct", body({"k": k})) for k in (4, 6)]
    )
    assert summary(logs) == [("INFO", EMAIL_NOTICE, ("m", "ops"))] * 4


def _by_wait_for(coro, loop):
    async def go():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(coro, 0.3)

    return go()


def _by_task_cancel(coro, loop):
    async def go():
        task = asyncio.create_task(coro)
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    return go()


def _by_throw(error, expected):
    def case(coro, loop):
        async def go():
            assert isinstance(coro.send(None), asyncio.Future)  # suspended on the POST
            with pytest.raises(expected):
                coro.throw(error)

        return go()

    return case


def _by_close(coro, loop):
    async def go():
        coro.send(None)
        assert coro.close() is None

    return go()


@pytest.mark.parametrize(
    "interrupt, logged",
    [
        (_by_wait_for, False),
        (_by_task_cancel, False),
        (_by_throw(asyncio.CancelledError(), asyncio.CancelledError), False),
        (_by_throw(KeyboardInterrupt(), KeyboardInterrupt), False),
        (_by_close, False),
        # An ordinary error thrown in ends the delivery like a failed POST.
        (_by_throw(ValueError("thrown in"), StopIteration), True),
    ],
    ids=["wait_for", "task.cancel", "throw CancelledError", "throw KeyboardInterrupt", "close", "throw ValueError"],
)
def test_interrupting_a_delivery_mid_post(server, logs, interrupt, logged):
    config = {"webhook_url": server.route("/hold", hold=True), "slack_webhook": server.url("/slack"), "email": "ops"}

    async def main():
        coro = nt.Notifier()._dispatch_one("m", {}, config)
        await interrupt(coro, asyncio.get_running_loop())
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        server.release()  # let the worker thread finish its POST
        await drain()

    asyncio.run(main())
    assert server.paths() == ["/hold"]  # neither Slack nor the e-mail step ran
    if logged:
        (record,) = notifier_records(logs)
        assert (record.levelname, record.msg, record.args) == ("ERROR", DELIVERY_FAILED, ("m",))
        assert record.exc_info[0] is ValueError
    else:
        assert summary(logs) == []
