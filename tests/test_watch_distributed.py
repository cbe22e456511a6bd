"""One training watch across gloo ranks on 127.0.0.1 (DDP, FSDP2, the Trainer under torchrun), and one
saved serving watch in several worker processes.

Every check runs in a subprocess with a timeout, and its process group has a short timeout of its own,
so a collective that one rank never joins fails the test instead of hanging the suite.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("transformers")
# Each check starts several interpreters that import torch and meet over gloo: under the sanitizers that takes
# minutes per check and crowds the time limits. The native code these runs reach (the extractor reading a
# wrapped or sharded model, the sketch's square sums) runs in-process in the other test files.
pytestmark = pytest.mark.skipif(
    os.environ.get("VELMAR_SANITIZE") == "1", reason="process groups of several interpreters under the sanitizers"
)

ROOT = Path(__file__).resolve().parents[1]
SUPPORT = Path(__file__).resolve().parent / "support"
TIMEOUT = 240


def run(args, **kwargs):
    done = subprocess.run(args, cwd=ROOT, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)
    assert done.returncode == 0, done.stderr[-3000:]
    return done


def ranks(check, world, tmp_path):
    run([sys.executable, str(SUPPORT / "distributed_ranks.py"), check, str(world), str(tmp_path)])
    return [json.loads((tmp_path / f"rank-{r}.json").read_text()) for r in range(world)]


@pytest.mark.parametrize("wrapper", ["ddp", "fsdp2"])
def test_one_verdict_per_global_step_on_every_rank(wrapper, tmp_path):
    """A short run of the example: warm-up, reference, healthy steps, a fault in the last rank's data."""
    code = f"import json; from examples.distributed import run; print(json.dumps(run(2, {wrapper!r}, quick=True)))"
    summary = json.loads(run([sys.executable, "-c", code]).stdout.strip().splitlines()[-1])
    assert summary["verdicts_identical_across_ranks"]
    assert summary["judged_steps"] == summary["healthy_steps"] + summary["fault_steps"] > 0
    # Rank 0 alone alerts, once per flagged step.
    assert summary["alerts_sent"] == summary["flagged_steps"] > 0
    assert summary["alerts_on_other_ranks"] == 0
    assert summary["collectives_per_step"] == 2.0
    assert summary["columns_match_plain_model"]
    assert summary["norms_relative_error"] < 1e-5
    # Random bytes on one rank of two: every step flagged, and the alerts name that rank.
    assert summary["fault_flag_rate_by_fault"]["random bytes"] == 1.0
    assert summary["faulty_rank_named"] > 0.5


def test_wrapped_models_read_as_the_plain_one_and_no_rank_waits_alone(tmp_path):
    first, second = ranks("wrappers", 2, tmp_path)
    for r in (first, second):
        assert r["ddp"] == r["compiled"] == r["fsdp2"] == r["plain"] == ["embed", "layers", "head"]
        assert r["fsdp2_columns_match"]
    # extract_training on one rank of a sharded model returned (the group's timeout ends a hang), with
    # the norms of that rank's shards.
    assert first["alone_norms"].keys() == first["local_norms"].keys()
    for name, norm in first["alone_norms"].items():
        assert norm == pytest.approx(first["local_norms"][name], rel=1e-6)
    # A bad rate on rank 1 alone: both ranks raise, and the observed micro-batch survives for the next try.
    assert "got nan here" in second["bad_lr"] and "got 0.001 here" in first["bad_lr"]
    assert first["after_bad_lr_steps"] == second["after_bad_lr_steps"] == 1


def test_sharded_watch_saved_by_rank_zero_resumes_on_every_rank(tmp_path):
    first, second = ranks("resume", 2, tmp_path)
    assert first["before"] == second["before"] and first["after"] == second["after"]
    assert first["phase_saved"] == first["phase_loaded"] == second["phase_loaded"] == "watching"
    # Each rank's sketch of its own shard is not in rank 0's file: the first step after loading seeds
    # them, and judging goes on from the next one, without a new warm-up.
    assert first["after"][0] is None and all(v is not None for v in first["after"][1:])
    assert second["alerts_elsewhere"] == 0


def test_trainer_under_torchrun_saves_the_watch_and_resumes_it(tmp_path):
    pytest.importorskip("accelerate")
    launch = [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node", "2"]
    script = str(SUPPORT / "trainer_ranks.py")
    run(launch + [script, str(tmp_path), "60"])
    assert (tmp_path / "checkpoint-60" / "velmar_watch.json").is_file()
    run(launch + [script, str(tmp_path), "70", "resume"])
    for name in ("first", "resumed"):
        a, b = (json.loads((tmp_path / f"{name}-rank-{r}.json").read_text()) for r in (0, 1))
        assert a["world"] == b["world"] == 2
        assert a["verdicts"] == b["verdicts"] and a["verdicts"]
        assert b["alerts_sent"] == 0
    resumed = json.loads((tmp_path / "resumed-rank-0.json").read_text())
    # Taken back from the checkpoint: judging from the first resumed step, no warm-up or reference again.
    assert resumed["phase_at_start"] == "watching"
    assert [step for step, _ in resumed["verdicts"]] == list(range(61, 71))


def test_serving_workers_judge_alike_from_one_saved_watch_fitted_on_their_merged_rows(tmp_path):
    """Three workers collect reference rows, one fit on all of them in worker order, every worker loads it."""
    run([sys.executable, str(SUPPORT / "serving_workers.py"), str(tmp_path), "3"])
    merged = json.loads((tmp_path / "merged.json").read_text())
    assert merged["rows"] == sum(merged["rows_per_worker"]) and len(set(merged["rows_per_worker"])) == 1
    assert merged["threshold_again"] == merged["threshold"]  # the merge is reproducible
    verdicts = [json.loads((tmp_path / f"verdicts-{w}.json").read_text()) for w in range(3)]
    assert verdicts[0] == verdicts[1] == verdicts[2]
    flagged = np.array([v["flagged"] for v in verdicts[0]])
    assert flagged[-4:].all() and not flagged[:-4].all()  # the noisy requests at the end stand out
