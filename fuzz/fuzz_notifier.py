"""Fuzzes the arguments of Notifier.configure and Notifier.dispatch: odd ids,
addresses and results, coroutines driven by hand, dropped or closed, and
loops closed with deliveries in flight. Webhooks point at a recording server
on 127.0.0.1 or at a closed port there; a guard refuses any connection or
name lookup beyond the loopback, so no input reaches the network.

Findings besides crashes: an exception escaping a delivery task, a password
of a configured address showing in a log record, and a dispatch() coroutine
dropped unawaited without the RuntimeWarning a Python coroutine gives.

    python fuzz/fuzz_notifier.py -max_total_time=60 fuzz/corpus/notifier
"""

import asyncio
import gc
import ipaddress
import logging
import socket
import warnings

import _common
import atheris

with atheris.instrument_imports(include=["velmar_server"]):
    from velmar_server import notifier as nt

from support.webhooks import LOGGER_NAME, WebhookServer, closed_port_url

SECRET = "S3CR3T"
IDS = ["m", "m", "m", "n", ""]  # mostly the one id, so that deliveries find a configuration


def _loopback_only():
    real_connect, real_getaddrinfo = socket.socket.connect, socket.getaddrinfo

    def check(host):
        try:
            if ipaddress.ip_address(str(host).strip("[]").split("%")[0]).is_loopback:
                return
        except ValueError:
            if str(host) == "localhost":
                return
        raise ConnectionRefusedError("fuzzing stays on the loopback: %r" % (host,))

    def connect(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6):
            check(address[0])
        return real_connect(self, address)

    def getaddrinfo(host, *args, **kwargs):
        if host is not None:
            check(host.decode() if isinstance(host, bytes) else host)
        return real_getaddrinfo(host, *args, **kwargs)

    socket.socket.connect, socket.getaddrinfo = connect, getaddrinfo


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.INFO)
        self.texts = []
        self.formatter = logging.Formatter("%(message)s")

    def emit(self, record):
        self.texts.append(self.format(record))


_loopback_only()
SERVER = WebhookServer()
SERVER.route("/err", status=500)
CLOSED = closed_port_url()
RECORDS = _Records()
LOGGER = logging.getLogger(LOGGER_NAME)
LOGGER.addHandler(RECORDS)
LOGGER.setLevel(logging.INFO)
LOGGER.propagate = False


def address(fdp, password=False):
    kind = 3 + fdp.ConsumeIntInRange(0, 2) if password else fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return SERVER.url("/ok")
    if kind == 1:
        return SERVER.url("/err")
    if kind == 2:
        return CLOSED
    if kind in (3, 4, 5):  # credentials with characters that need escaping
        specials = "".join(_common.pick(fdp, list("/ #?@:%[]\\\t\n")) for _ in range(fdp.ConsumeIntInRange(1, 3)))
        password = SECRET + specials + SECRET + fdp.ConsumeUnicode(3).replace("@", "")
        host = SERVER.url("") if kind == 3 else CLOSED.rsplit("/", 1)[0]
        return (
            host.replace("http://", "%s://admin:%s@" % (_common.pick(fdp, ["http", "https", "HTTP", "ftp"]), password))
            + "/"
            + fdp.ConsumeUnicode(4)
        )
    if kind == 6:
        return SERVER.url("/" + fdp.ConsumeUnicode(12))
    if kind == 7:
        return ""
    return _common.odd_value(fdp)


def result_from(fdp):
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 0:
        return {"score": 1.5, "alert": True}
    if kind == 1:
        return {"x": _common.odd_value(fdp), fdp.ConsumeUnicode(4): _common.special_float(fdp)}
    if kind == 2:  # cannot be encoded as JSON
        cyclic = {}
        cyclic["self"] = cyclic
        return cyclic
    if kind == 3:
        return {_common.pick(fdp, [1, None, 2.5, (1, 2)]): 1}
    return _common.odd_value(fdp)


def configure(fdp, n):
    mid = _common.pick(fdp, IDS) if fdp.ConsumeIntInRange(0, 3) else _common.odd_value(fdp)
    args = [
        address(fdp),
        _common.pick(fdp, [None, "ops@example.org", ""]) if fdp.ConsumeBool() else _common.odd_value(fdp),
        address(fdp),
    ]
    try:
        if fdp.ConsumeBool():
            n.configure(mid, *args[: fdp.ConsumeIntInRange(0, 4)])
        else:
            n.configure(mid, webhook_url=args[0], email=args[1], slack_webhook=args[2])
    except _common.REFUSALS:
        pass


async def deliveries(fdp, n):
    if fdp.ConsumeBool():  # a password-bearing address, delivered at once
        n.configure("p", _common.pick(fdp, [None, SERVER.url("/ok")]), None, address(fdp, password=True))
        await n.dispatch("p", {"probe": True})
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        mid = _common.pick(fdp, IDS) if fdp.ConsumeIntInRange(0, 3) else _common.odd_value(fdp)
        try:
            coro = n.dispatch(mid, result_from(fdp))
        except _common.REFUSALS:
            continue
        how = fdp.ConsumeIntInRange(0, 5)
        try:
            if how <= 2:
                await coro
            elif how == 3:
                coro.close()
            elif how == 4:
                coro.throw(ValueError("thrown in"))
            else:  # dropped unstarted: warns as a Python coroutine does
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    del coro
                    gc.collect()
                assert any(
                    issubclass(w.category, RuntimeWarning) and "never awaited" in str(w.message) for w in caught
                ), "a dispatch() coroutine dropped unawaited gave no warning"
        except (ValueError, StopIteration, RuntimeError):
            pass
    me = asyncio.current_task()
    pending = asyncio.all_tasks() - {me}
    if pending:
        done, still = await asyncio.wait(pending, timeout=20)
        assert not still, "deliveries still pending after 20 s: %r" % still
        for task in done:
            if not task.cancelled() and task.exception() is not None:
                raise AssertionError("a delivery task raised %r" % task.exception())


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    n = nt.Notifier()
    RECORDS.texts.clear()
    SERVER.state.hits.clear()
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        configure(fdp, n)
    mode = fdp.ConsumeIntInRange(0, 5)
    if mode == 0:  # driven with no event loop running
        try:
            n.dispatch("m", result_from(fdp)).send(None)
        except StopIteration:
            pass
        except _common.REFUSALS:
            pass
    elif mode == 1:  # the loop closes with deliveries in flight
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(n.dispatch("m", result_from(fdp)))
        except _common.REFUSALS:
            pass
        loop.close()
        gc.collect()
    else:
        asyncio.run(deliveries(fdp, n))
    leaked = [t for t in RECORDS.texts if SECRET in t]
    assert not leaked, "a password reached the log: %r" % leaked[0]


if __name__ == "__main__":
    _common.run(TestOneInput)
