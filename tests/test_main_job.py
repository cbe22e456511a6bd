"""The main job end to end in its short mode: every stage runs and the report holds together.

Detection rates need the full run (``./scripts/dev demo``); this checks the plumbing.
"""

import importlib
import io
import json
import logging
import sys
from pathlib import Path

import pytest

pytest.importorskip("transformers")
pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    sys.path.insert(0, str(ROOT))  # as `python -m examples.main_job` from the root finds it
    try:
        job = importlib.import_module("examples.main_job")
    finally:
        sys.path.remove(str(ROOT))
    out = tmp_path_factory.mktemp("job")
    log = logging.getLogger("velmar_server.notifier")
    before = (log.level, log.propagate, list(log.handlers))
    result = job.main(["--quick", "--out", str(out)])
    # The job counts the e-mail notices on the notifier's logger and leaves it as it found it.
    assert (log.level, log.propagate, list(log.handlers)) == before
    return result, out


FAULTS = {"corrupted labels", "learning-rate spike", "random bytes", "a block frozen", "weights x3 once"}


def test_report_covers_training_and_serving(report):
    r, _ = report
    runs = r["training"]["runs"]
    # Two plain loops (a constant rate, cosine with warm restarts), then the Trainer, linear and cosine.
    assert list(runs) == [
        "plain loop, constant learning rate",
        "plain loop, cosine with warm restarts",
        "Trainer, linear schedule with warm-up",
        "Trainer, cosine schedule with warm-up",
    ]
    for run in runs.values():
        # Every fault is reached even in the short run, so each has a share of its own judged steps.
        assert set(run["flag_rates"]) == set(run["caught_rates"]) == {"normal"} | FAULTS
        assert set(run["drift"]) == FAULTS
        for phase, rate in run["flag_rates"].items():
            # Caught is flagged or drifting: never below the flagged share.
            assert 0.0 <= rate <= run["caught_rates"][phase] <= 1.0
        for onset in run["drift"].values():
            assert onset["onset"] is None or onset["onset"] >= 1
        assert run["false_drift_alerts"] >= 0 and run["learning_rate_turns"] >= 0
        assert run["threshold"] > 0 and run["healthy_steps"] > 0 and run["alerts_delivered"]
    kinds = {"normal", "random bytes", "source code", "corrupted layer"}
    assert set(r["serving"]["flag_rates"]) == kinds
    for rates in [
        r["serving"]["flag_rates"],
        *(rates for groups in r["serving"]["by"].values() for rates in groups.values()),
    ]:
        assert all(0.0 <= v <= 1.0 for v in rates.values())
    # Every request is judged once, on its own, whatever forward pass carried it.
    s = r["serving"]
    assert s["requests"] == 4 * s["requests_per_kind"]
    assert sorted(s["by"]) == ["batch size", "length", "padding"]
    assert "48 (unseen)" in s["by"]["length"] and "right-padded" in s["by"]["padding"]
    assert s["fit"]["held_out_rows"] > 0 and s["threshold"] == s["fit"]["threshold"]
    assert s["threshold_by_request_size"]["1"] < s["threshold_by_request_size"]["4"]
    assert set(s["one_in_a_batch"]) == {"odd sequence flagged", "neighbours flagged"}


def test_drift_streams_are_reported(report):
    r, _ = report
    cfg = importlib.import_module("examples.main_job.config").Config.quick()
    d = r["drift"]
    assert d["false_alarms_per"] == 10_000
    assert set(d["requests_to_detection"]) == set(d["requests_to_return"]) == {"mlp noise 1x", "corrupted layer"}
    # Noise of ten times the spread on an attention layer moves every request: the stream departs at once.
    assert d["requests_to_detection"]["corrupted layer"] is not None
    for kind, stream in d["streams"].items():
        assert [stream[k]["requests"] for k in ("before", "after", "restored")] == [
            cfg.stream_before,
            cfg.stream_after,
            cfg.stream_restored,
        ]
        detected = d["requests_to_detection"][kind]
        assert detected is None or 1 <= detected <= cfg.stream_after
        assert stream["after"]["departed"][:1] == ([detected] if detected else [])
    # The normal text counted: the live normal kind and each stream's stretches before and after its fault.
    assert d["normal_requests"] == cfg.requests + 2 * (cfg.stream_before + cfg.stream_restored)
    assert d["false_drift_alerts"] == 0


def test_every_alert_arrives_and_the_watches_survive_json(report):
    r, _ = report
    alerts = r["alerts"]
    assert alerts["sent"] > 0  # the faults of the short run are flagged too
    assert alerts["webhook_received"] == alerts["email_notices"] == alerts["sent"]
    assert alerts["all_arrived"] and alerts["errors"] == []
    p = r["persistence"]
    assert p["training_scores_identical"] and p["serving_verdicts_identical"]
    saved = json.loads(Path(p["training_watch"]).read_text())
    assert saved["type"] == "velmar_watch_v1" and saved["kind"] == "training"
    assert saved["monitor"]["type"] == "blockwise_association_monitor_v1" and saved["monitor"]["s_dim"] == 6
    serving = json.loads(Path(p["serving_watch"]).read_text())
    assert serving["type"] == "velmar_watch_v1" and serving["kind"] == "serving"
    assert serving["monitor"]["s_dim"] == 6
    assert serving["options"] == {"projection_dim": 16, "projection_seed": 0, "drift_false_alarms_per": 10_000}


def test_files_and_timings(report):
    r, out = report
    png = Path(r["plot"])
    assert png.parent == out and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert json.loads(Path(r["report_json"]).read_text())["alerts"] == r["alerts"]
    # One WARNING line per flagged verdict, written to the job's file while the job ran.
    flagged = Path(r["flagged_log"]).read_text().splitlines()
    assert flagged and all(" flagged" in line and "> threshold" in line for line in flagged)
    assert not logging.getLogger("velmar.watch").handlers
    assert set(r["time_ms"]) == {
        "watch.step",
        "watch.step, watching",
        "training step",
        "forward pass",
        "extract_sequences",
        "judge",
        "fit serving",
    }
    assert all(v > 0 for v in r["time_ms"].values())


def test_the_documented_command_finds_the_job():
    """``python -m examples.main_job`` from the root of a checkout, as ``scripts/dev demo`` runs it."""
    import subprocess

    run = subprocess.run(
        [sys.executable, "-m", "examples.main_job", "--help"], cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr[-1500:]
    assert "--quick" in run.stdout and "--out" in run.stdout


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, redrawn", [(io.StringIO(), False), (_Terminal(), True)], ids=["log", "terminal"])
def test_progress_is_a_bar_on_a_terminal_and_one_line_per_stage_in_a_log(stream, redrawn):
    sys.path.insert(0, str(ROOT))
    try:
        from examples.main_job.bookkeeping import progress
    finally:
        sys.path.remove(str(ROOT))
    for stage in ("training: plain loop", "serving: live"):
        bar = progress(300, stage, "step", stream=stream)
        for _ in range(300):
            bar.update(1)
        bar.close()
    text = stream.getvalue()
    assert ("\r" in text) == redrawn
    if not redrawn:
        lines = text.splitlines()
        assert len(lines) == 2 and lines[0].startswith("training: plain loop: 300/300 step in "), lines
