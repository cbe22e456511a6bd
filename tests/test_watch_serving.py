"""The serving watch: a threshold for the stated rate, one verdict per request by its worst sequence,
one JSON document, alerts that arrive from every road a server sends them by."""

import json
import logging
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import numpy as np
import pytest
import torch
from support.models import TinyLM

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import AlertSender, ServingWatch
from velmar_server.notifier import Notifier

Z_DIM = 2 + 2 * 5  # the likelihood and two layers' statistics, no projections


def normal_rows(n, seed):
    """Rows where Z follows S, with noise; S[:, 5] holds the length / 512."""
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 6)).astype(np.float32)
    S[:, 5] = rng.choice([32, 64, 128], n) / 512.0
    Z = np.repeat(S[:, :1], Z_DIM, axis=1) + rng.normal(scale=0.5, size=(n, Z_DIM))
    return S, Z.astype(np.float32)


@pytest.fixture(scope="module")
def fitted():
    watch = ServingWatch(false_alarm_rate=0.05, projection_dim=0, monitor_options={"epochs": 15})
    watch.add_reference(*normal_rows(1500, seed=0))
    report = watch.fit()
    return watch, report


def test_threshold_holds_the_stated_rate_on_new_normal_rows(fitted):
    watch, report = fitted
    assert report.held_out_rows + report.fitted_rows == 1500 and report.held_out_rows >= 400
    assert watch.monitor_options["block_sizes"] == (2, 5, 5)
    assert watch.reference_lengths == (32, 128)
    rate = np.mean(watch.flags(watch.scores(*normal_rows(3000, seed=1))))
    assert 0.025 <= rate <= 0.08
    # A request of several sequences gets a higher threshold, so that it too is flagged at the rate.
    assert watch.threshold_for(1) == watch.threshold < watch.threshold_for(2) < watch.threshold_for(8)


def test_a_request_is_judged_by_its_worst_sequence(fitted):
    watch, _ = fitted
    S, Z = normal_rows(6, seed=2)
    Z[4] += 50.0  # one odd sequence in the third request
    verdicts = watch.judge_rows(S, Z, requests=[1, 2, 3], request_ids=["a", "b", "c"])
    scores = watch.scores(S, Z)
    assert [v.details["request"] for v in verdicts] == ["a", "b", "c"]
    assert [v.details["sequences"] for v in verdicts] == [1, 2, 3]
    for v, own, k in zip(verdicts, [scores[:1], scores[1:3], scores[3:]], [1, 2, 3]):
        assert v.score == own.max() and v.threshold == watch.threshold_for(k)
        assert v.flagged == (own.max() > watch.threshold_for(k))
    assert verdicts[2].flagged and verdicts[2].details["worst_sequence"] == 1
    # Lengths outside the reference are scored, and say so.
    S[0, 5] = 1000 / 512.0
    v = watch.judge_rows(S[:1], Z[:1])[0]
    assert v.details["lengths"] == [1000] and not v.details["length_in_reference"]
    with pytest.raises(ValueError, match="cut the batch"):
        watch.judge_rows(S, Z, requests=[2, 2])
    # Sizes are counted, never truncated; integers of numpy pass.
    assert len(watch.judge_rows(S, Z, requests=np.array([4, 2]))) == 2
    for requests in ([4.7, 2], [True] * 6, ["4", "2"]):
        with pytest.raises(TypeError, match=r"requests\[0\] must be a whole number"):
            watch.judge_rows(S, Z, requests=requests)


def test_json_round_trip_gives_identical_verdicts(fitted, tmp_path):
    watch, _ = fitted
    S, Z = normal_rows(200, seed=3)
    Z[::7] += 3.0
    sizes = [1, 2, 4, 8, 1, 4] * 10
    sizes = sizes[: next(i for i in range(len(sizes) + 1) if sum(sizes[:i]) >= 100)]
    S, Z = S[: sum(sizes)], Z[: sum(sizes)]
    watch.save(tmp_path / "watch.json")
    back = ServingWatch.load(tmp_path / "watch.json")
    assert (back.projection_dim, back.projection_seed) == (0, 0)
    assert back.monitor_options["block_sizes"] == (2, 5, 5)
    want = [(v.flagged, v.score, v.threshold) for v in watch.judge_rows(S, Z, sizes)]
    assert want == [(v.flagged, v.score, v.threshold) for v in back.judge_rows(S, Z, sizes)]
    assert any(f for f, _, _ in want) and not all(f for f, _, _ in want)


def mangled(doc, path, value):
    """The saved document with the field at ``path`` ("state.reference_lengths") set to ``value``
    (deleted for DELETE)."""
    doc = json.loads(json.dumps(doc))
    *parents, last = path.split(".")
    at = doc
    for key in parents:
        at = at[key]
    if value is DELETE:
        del at[last]
    else:
        at[last] = value
    return json.dumps(doc)


DELETE = object()

# (field set, value, the field the error names)
MALFORMED = [
    ("threshold", -1.0, "threshold"),
    ("threshold", True, "threshold"),
    ("threshold", "3.5", "threshold"),
    ("threshold", None, "threshold"),  # a monitor without its threshold
    ("threshold", 10**400, "threshold"),  # beyond any float
    ("false_alarm_rate", 0.9, "false_alarm_rate"),
    ("false_alarm_rate", "0.05", "false_alarm_rate"),
    ("holdout_fraction", float("nan"), "holdout_fraction"),
    ("monitor_id", 7, "monitor_id"),
    ("monitor_options.block_sizes", [2, 5, 4], "monitor_options.block_sizes"),
    ("monitor_options.hidden", [16, 0], r"monitor_options.hidden\[1\]"),
    ("monitor_options.epochs", "many", "monitor_options"),
    ("monitor_options.epochs", -5, "monitor_options.epochs"),
    ("monitor_options.dropout", 1.5, "monitor_options.dropout"),
    ("monitor_options.colour", "red", "monitor_options"),
    ("monitor.tau", DELETE, "monitor"),
    ("options.projection_seed", 1.5, "options.projection_seed"),
    ("options.projection_dim", 300, "options.projection_dim"),
    ("options.projection_dim", 1, "options.projection_dim"),  # 12 Z columns are not 2 + layers * (5 + 1)
    ("options.colour", "red", "options.colour"),
    # Changed by hand to values that still fit the monitor's width: the fingerprint tells.
    ("options.projection_dim", 5, 'options": projection_dim or projection_seed'),
    ("options.projection_seed", 5, 'options": projection_dim or projection_seed'),
    ("fit_report.threshold", -2.0, "fit_report.threshold"),
    ("fit_report.colour", "red", "fit_report.colour"),
    ("state.held_out_scores", [-1.0, 2.0], r"state.held_out_scores\[0\]"),
    ("state.held_out_scores", 3.0, "state.held_out_scores"),
    ("state.held_out_scores", [], "state.held_out_scores"),
    ("state.held_out_scores", ["a"], r"state.held_out_scores\[0\]"),
    ("state.reference_lengths", [128, 32], "state.reference_lengths"),
    ("state.reference_lengths", [32.5, 128], r"state.reference_lengths\[0\]"),
    ("state.columns", 12, "state.columns"),
]


@pytest.mark.parametrize(
    "path, value, field", MALFORMED, ids=[f"{p}={'deleted' if v is DELETE else v!r:.20}" for p, v, _ in MALFORMED]
)
def test_a_malformed_saved_watch_is_refused_naming_the_field(fitted, path, value, field):
    doc = json.loads(fitted[0].to_json())
    with pytest.raises(ValueError, match=f'"{field}'):
        ServingWatch.from_json(mangled(doc, path, value))


def test_saved_options_come_back_as_the_monitor_takes_them(fitted):
    watch, _ = fitted
    doc = json.loads(watch.to_json())
    # A document saved before the columns' fingerprint was kept still loads.
    old = ServingWatch.from_json(mangled(doc, "state.columns", DELETE))
    assert old.judge_rows(*normal_rows(3, seed=5))[0].score == watch.judge_rows(*normal_rows(3, seed=5))[0].score
    # Lists in JSON, tuples for the monitor a refit builds.
    loaded = ServingWatch.from_json(mangled(doc, "monitor_options.hidden", [16, 16]))
    assert loaded.monitor_options["hidden"] == (16, 16)
    loaded.add_reference(*normal_rows(300, seed=6))
    loaded.fit()
    with pytest.raises(TypeError, match="projection_seed must be a whole number"):
        ServingWatch(projection_seed=1.5)


def test_alerts_from_synchronous_server_code_reach_a_webhook(fitted, httpserver):
    watch, _ = fitted
    httpserver.expect_request("/alerts", method="POST").respond_with_data("ok")
    notifier = Notifier()
    notifier.configure("serving", webhook_url=httpserver.url_for("/alerts"))
    sender = ServingWatch.from_json(watch.to_json(), notifier=notifier)
    S, Z = normal_rows(4, seed=4)
    Z[[1, 3]] += 50.0
    try:
        verdicts = sender.judge_rows(S, Z, request_ids=["r0", "r1", "r2", "r3"])  # no event loop running here
        assert sender.flush(timeout=20.0)
    finally:
        sender.close()
    flagged = [v.details["request"] for v in verdicts if v.flagged]
    assert {"r1", "r3"} <= set(flagged)
    bodies = [req.get_json() for req, _ in httpserver.log]
    assert sorted(b["request"] for b in bodies) == sorted(flagged)
    assert all(b["watch"] == "serving" and b["flagged"] for b in bodies)


@pytest.mark.slow
def test_a_served_forward_pass_end_to_end():
    """observe -> fit -> judge on a real model: one verdict per request, padded batches read through the mask."""
    torch.manual_seed(0)
    model = TinyLM().eval()
    extractor = LLMExtractor(model)
    extractor.prepare(torch.randint(0, 50, (2, 8)))
    watch = ServingWatch(extractor, projection_dim=4, monitor_options={"epochs": 5})
    gen = torch.Generator().manual_seed(1)
    for _ in range(30):
        x = torch.randint(0, 25, (16, 12), generator=gen)  # normal traffic: the lower half of the vocabulary
        with torch.no_grad():
            watch.learn(x, model(x))
    watch.fit()
    x = torch.randint(0, 25, (3, 12), generator=gen)
    mask = torch.ones_like(x)
    mask[1, 6:] = 0
    x[2] = torch.randint(25, 50, (12,), generator=gen)  # the third request: the other half
    batch = {"input_ids": x, "attention_mask": mask}
    with torch.no_grad():
        verdicts = watch.judge(batch, model(x), requests=[2, 1])
    assert [v.details["sequences"] for v in verdicts] == [2, 1]
    assert verdicts[0].details["lengths"] == [12, 6]
    assert verdicts[1].flagged
    with pytest.raises(RuntimeError, match="extractor"):
        ServingWatch.from_json(watch.to_json()).judge(batch, model(x))


# ---------------------------------------------------------------- drift ----


def drift_stream(watch, shift, requests, seed, size=1):
    """Requests of `size` normal sequences with every Z moved by `shift`; the request index of each event."""
    S, Z = normal_rows(requests * size, seed=seed)
    Z += shift
    events = []
    for i in range(0, requests * size, 64 * size):
        for v in watch.judge_rows(
            S[i : i + 64 * size], Z[i : i + 64 * size], [size] * (min(64 * size, len(S) - i) // size)
        ):
            if "event" in v.details["drift"]:
                events.append((v.details["drift"]["requests"], v.details["drift"]["event"]))
    return events


@pytest.fixture
def fresh(fitted):
    watch, _ = fitted
    watch.drift.reset()
    watch.drift.items = 0
    return watch


@pytest.mark.slow
def test_drift_stays_quiet_on_normal_traffic_and_catches_a_small_lasting_shift(fresh):
    watch = fresh
    assert 7.0 < watch.drift.boundary < 7.7  # one false alert per 10,000 normal requests, by default
    assert drift_stream(watch, 0.0, 3000, seed=20) == []
    # A shift too small to flag most requests on their own: the stream departs within tens of requests...
    before = np.mean([v.flagged for v in watch.judge_rows(*(lambda s, z: (s, z + 0.4))(*normal_rows(500, seed=21)))])
    watch.drift.reset()
    start = watch.drift.items
    events = drift_stream(watch, 0.4, 300, seed=22)
    assert before < 0.5
    assert events and events[0][1] == "departed" and events[0][0] - start <= 50
    assert watch.drift.drifting
    # ...and one alert only while it lasts; back to normal, one "returned".
    assert [e for _, e in events] == ["departed"]
    back = drift_stream(watch, 0.0, 300, seed=23)
    assert [e for _, e in back] == ["returned"] and not watch.drift.drifting


def test_one_odd_request_is_a_request_verdict_not_a_drift(fresh):
    watch = fresh
    S, Z = normal_rows(8, seed=24)
    Z[3, 7] += 50.0  # one column of the first layer's statistics
    verdicts = watch.judge_rows(S, Z, [4, 4])
    assert verdicts[0].flagged and verdicts[0].details["fired"] == ["request"]
    assert not watch.drift.drifting and all("event" not in v.details["drift"] for v in verdicts)
    # The row's why names the Z columns that took its score.
    why = verdicts[0].details["why"]
    assert why["columns"][0]["column"] == watch.column_names()["Z"][7] == "layer 1.mean_position_norm"
    assert why["columns"][0]["share"] > 0.5


def test_drift_alerts_arrive_once_per_event_and_the_test_survives_save_and_load(fitted, httpserver, tmp_path):
    watch, _ = fitted
    httpserver.expect_request("/hook", method="POST").respond_with_data("ok")
    notifier = Notifier()
    notifier.configure("serving", webhook_url=httpserver.url_for("/hook"))
    watch.save(tmp_path / "w.json")
    live = ServingWatch.load(tmp_path / "w.json", notifier=notifier)
    live.drift.reset()
    S, Z = normal_rows(200, seed=25)
    for i in range(0, 200, 20):
        live.judge_rows(S[i : i + 20], Z[i : i + 20] + 1.0, request_ids=list(range(i, i + 20)))
    assert live.drift.drifting
    live.save(tmp_path / "drifting.json")
    again = ServingWatch.load(tmp_path / "drifting.json")
    assert again.drift.drifting and again.drift.state() == live.drift.state()
    assert live.flush(10.0)
    live.close()
    bodies = [r.get_json() for r, _ in httpserver.log]
    drift = [b for b in bodies if b.get("kind") == "drift"]
    assert [b["event"] for b in drift] == ["departed"] and isinstance(drift[0]["request"], int)
    assert all("why" in b for b in bodies if b.get("kind") != "drift")


# ---------------------------------------------------- alerts that always arrive ----

# A child process serves from the saved watch (argv[1]) and alerts the webhook (argv[2]).
_SERVER_PRELUDE = """
import asyncio, logging, os, sys, uuid, warnings
import numpy as np, torch
from velmar.watch import ServingWatch
from velmar_server.notifier import Notifier
logging.basicConfig(level=logging.ERROR, format="%(levelname)s %(name)s %(message)s")
notifier = Notifier()
notifier.configure("serving", webhook_url=sys.argv[2])
watch = ServingWatch.load(sys.argv[1], notifier=notifier)
watch.drift = None  # these roads count request alerts; a run of odd ones would also raise a drift alert

def odd(ids):
    # Requests of one sequence each, every one far off the reference: all flagged.
    rng = np.random.default_rng(len(ids))
    S = rng.normal(size=(len(ids), 6)).astype(np.float32)
    S[:, 5] = 64 / 512.0
    return watch.judge_rows(S, np.repeat(S[:, :1], watch.monitor.z_dim, axis=1) + 50.0, request_ids=ids)
"""

# How a server's alerts leave it: (what it runs, the request ids its webhook must receive). A road
# that ends with os._exit skips the interpreter's exit, so only its own flush can have delivered.
_ROADS = {
    "no close, the exit delivers": ("odd(['a', 'b', 'c', 'd'])", ["a", "b", "c", "d"]),
    "a handler's own asyncio.run": (
        """
async def handler(i):
    odd(['r%d' % i])
for i in range(6):
    asyncio.run(handler(i))
assert watch.flush(20)
os._exit(0)
""",
        ["r%d" % i for i in range(6)],
    ),
    "one long-lived loop, aflush": (
        """
async def serve():
    for i in range(6):
        odd(['s%d' % i])
        await asyncio.sleep(0)
    await watch.aflush()
asyncio.run(serve())
os._exit(0)
""",
        ["s%d" % i for i in range(6)],
    ),
    "a forked worker": (
        """
warnings.simplefilter("ignore", DeprecationWarning)  # fork with the alert thread running
odd(['master'])
assert watch.flush(20)
pid = os.fork()
if pid == 0:
    odd(['w0', 'w1', 'w2'])
    os._exit(0 if watch.flush(20) else 3)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
""",
        ["master", "w0", "w1", "w2"],
    ),
    "ids JSON cannot hold": (
        """
odd(np.arange(3))
odd([uuid.UUID(int=1), uuid.UUID(int=2)])
odd(torch.tensor([7, 8]))
odd([np.float32(0.5)])
""",
        [0, 1, 2, str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), 7, 8, 0.5],
    ),
}


@pytest.fixture(scope="module")
def saved(fitted, tmp_path_factory):
    path = tmp_path_factory.mktemp("served") / "watch.json"
    fitted[0].save(path)
    return path


def _serve(saved, server, code, timeout=90):
    return subprocess.run(
        [sys.executable, "-c", _SERVER_PRELUDE + textwrap.dedent(code), str(saved), server.url("/alerts")],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.mark.slow
@pytest.mark.parametrize("road", _ROADS.values(), ids=_ROADS.keys())
def test_every_alert_reaches_the_webhook_on_every_road(saved, server, road):
    code, ids = road
    run = _serve(saved, server, code)
    assert (run.returncode, run.stderr) == (0, "")
    received = [dict(h.json())["request"] for h in server.hits]
    assert sorted(received, key=repr) == sorted(ids, key=repr)


@pytest.mark.slow
def test_alerts_the_exit_cannot_deliver_are_counted_in_an_error(saved, server):
    server.route("/alerts", delay=4.0)  # answers within the POST's deadline, but after the exit's wait
    code = """
import atexit, velmar.watch
velmar.watch.EXIT_FLUSH_TIMEOUT = 0.5
atexit.register(odd, ['late'])  # judged once the exit no longer delivers
odd(['x', 'y', 'z'])
"""
    run = _serve(saved, server, code)
    assert run.returncode == 0
    assert "ERROR velmar.watch 3 alert(s) of monitor 'serving' were not delivered" in run.stderr
    assert "ERROR velmar.watch Alert of monitor 'serving' lost: sent after" in run.stderr


def test_close_racing_send_loses_nothing_and_raises_nothing(caplog):
    caplog.set_level(logging.INFO)
    notifier = Notifier()
    notifier.configure("race", email="ops@example.org")  # each delivery is one INFO record
    sender = AlertSender(notifier, "race")
    errors = []
    stop = threading.Event()

    def keep_closing():
        while not stop.is_set():
            sender.close()

    def keep_sending():
        try:
            for i in range(400):
                sender.send({"i": i})
        except Exception as e:  # pragma: no cover - the fault
            errors.append(e)

    closer = threading.Thread(target=keep_closing)
    senders = [threading.Thread(target=keep_sending) for _ in range(2)]
    for t in [closer, *senders]:
        t.start()
    for t in senders:
        t.join(60)
    stop.set()
    closer.join(60)
    sender.close()
    assert errors == []
    delivered = [r for r in caplog.records if r.getMessage().startswith("Email notifier configured for race")]
    assert len(delivered) == sender.sent == 800


def test_a_flush_that_times_out_waits_its_timeout_once(server):
    url = server.route("/held", hold=True)
    notifier = Notifier()
    notifier.configure("held", webhook_url=url)
    sender = AlertSender(notifier, "held")
    for i in range(5):
        sender.send({"i": i})
    server.wait_for(5)
    t = time.monotonic()
    assert sender.flush(timeout=0.5) is False
    assert time.monotonic() - t < 2.0  # not 0.5 s per alert
    server.release()
    assert sender.flush(timeout=20)
    sender.close()
