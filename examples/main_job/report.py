"""The report: flag rates per kind of step or request, the serving section, and the text printed at the end."""

from __future__ import annotations

from collections import defaultdict
from dataclasses import asdict
from typing import Any, Dict, Iterable, List, Optional, Sequence

import numpy as np

from velmar.watch import ServingWatch

from .config import Config
from .faults import FAULTS
from .traffic import Request, ServedBatch


def flag_rates(flags: Dict[str, List[bool]]) -> Dict[str, float]:
    """The flagged share of each kind (NaN for a kind with nothing judged)."""
    return {kind: float(np.mean(f)) if f else float("nan") for kind, f in flags.items()}


def serving_rates(cfg: Config, live: Sequence[ServedBatch]) -> Dict[str, Any]:
    """Per-request flag rates per kind, and per kind by batch size, by length and by padding."""
    flags: Dict[str, List[bool]] = defaultdict(list)
    by: Dict[str, Dict[str, Dict[str, List[bool]]]] = {
        "batch size": defaultdict(lambda: defaultdict(list)),
        "length": defaultdict(lambda: defaultdict(list)),
        "padding": defaultdict(lambda: defaultdict(list)),
    }
    for served in live:
        for r in served.requests:
            assert r.verdict is not None
            f = r.verdict.flagged
            flags[served.kind].append(f)
            by["batch size"][str(r.bucket[0])][served.kind].append(f)
            unseen = "" if r.bucket[1] in cfg.reference_lengths else " (unseen)"
            by["length"]["%d%s" % (r.bucket[1], unseen)][served.kind].append(f)
            by["padding"]["right-padded" if r.padded else "not padded"][served.kind].append(f)
    return {
        "flag_rates": flag_rates(flags),
        "by": {
            name: {
                k: flag_rates(v)
                for k, v in sorted(
                    groups.items(), key=lambda kv: int(kv[0].split()[0]) if kv[0][0].isdigit() else kv[0]
                )
            }
            for name, groups in by.items()
        },
    }


def serving_section(cfg: Config, serving: Dict[str, Any]) -> Dict[str, Any]:
    """What was served and how every kind of traffic was judged, with the watch's fit and thresholds."""
    watch: ServingWatch = serving["watch"]
    return {
        "batch_sizes": list(cfg.batch_sizes),
        "lengths": list(cfg.lengths),
        "reference_lengths": list(cfg.reference_lengths),
        "server_batch": cfg.server_batch,
        "requests_per_kind": cfg.requests,
        "requests": sum(len(served.requests) for served in serving["live"]),
        "forward_passes": len(serving["live"]),
        "reference_requests": serving["reference_requests"],
        "fit": asdict(serving["fit"]),
        "threshold": watch.threshold,
        "threshold_by_request_size": {str(k): watch.threshold_for(k) for k in cfg.batch_sizes},
        **serving_rates(cfg, serving["live"]),
        "one_in_a_batch": serving["one_in_a_batch"],
    }


def first(events: List[int]) -> Optional[int]:
    return events[0] if events else None


def drift_record(requests: Iterable[Request]) -> Dict[str, Any]:
    """Of judged requests: how many, the share flagged, and at which (from 1) the drift verdict departed
    from normal or returned to it."""
    flagged: List[bool] = []
    events: Dict[str, List[int]] = {"departed": [], "returned": []}
    for i, r in enumerate(requests, 1):
        assert r.verdict is not None
        flagged.append(r.verdict.flagged)
        event = r.verdict.details.get("drift", {}).get("event")
        if event in events:
            events[event].append(i)
    return {"requests": len(flagged), "flagged": float(np.mean(flagged)) if flagged else float("nan"), **events}


def drift_section(serving: Dict[str, Any]) -> Dict[str, Any]:
    """The serving watch's drift verdict: requests from a fault to its alert, and alerts on normal traffic."""
    watch: ServingWatch = serving["watch"]
    streams = {
        s.noise.kind: {"fault": s.noise.describe(), **{k: drift_record(v) for k, v in s.stretches.items()}}
        for s in serving["streams"]
    }
    # Normal text through the healthy model: the live normal kind and the streams' stretches around each fault.
    normal = [drift_record(r for served in serving["live"] if served.kind == "normal" for r in served.requests)]
    normal += [s[k] for s in streams.values() for k in ("before", "restored")]
    return {
        "false_alarms_per": watch.drift_false_alarms_per,
        "requests_to_detection": {kind: first(s["after"]["departed"]) for kind, s in streams.items()},
        "requests_to_return": {kind: first(s["restored"]["returned"]) for kind, s in streams.items()},
        "false_drift_alerts": sum(len(r["departed"]) for r in normal),
        "normal_requests": sum(r["requests"] for r in normal),
        "streams": streams,
    }


def onset(drift: Dict[str, Any]) -> str:
    """Where the drift verdict came on in a fault, as the report prints it."""
    if drift["onset"] is None:
        return "-"
    return "on from the fault's step %d%s" % (drift["onset"], ", held to its end" if drift["held"] else ", not held")


def format_report(report: Dict[str, Any]) -> str:
    t, s, a, timing = report["training"], report["serving"], report["alerts"], report["time_ms"]
    lines = [
        "",
        "=== velmar main job: report ===",
        "",
        "Training, judged step by step by TrainingWatch (false-alarm rate %g%%; flagged share of judged steps)"
        % (100 * t["false_alarm_rate"]),
    ]
    for name, run in t["runs"].items():
        rates = run["flag_rates"]
        lines += [
            "  %s: %d steps; warm-up: %s; %d reference rows (%d needed); %d refits; "
            "horizon factor %.2f; %d steps under the learning-rate floor%s"
            % (
                name,
                run["steps"],
                run["warmup_end"],
                run["reference_rows"],
                run["rows_needed"],
                run["refits"],
                run["horizon_factor"],
                run["skipped"],
                "; %d restarts judged" % run["restarts_judged"] if "restarts_judged" in run else "",
            ),
            "    healthy %5.1f%% of %d (last 100: %4.1f%%), flagged or drifting %.1f%%; drift alerts %d; "
            "learning-rate turns flagged %d"
            % (
                100 * rates.get("normal", float("nan")),
                run["healthy_steps"],
                100 * run["healthy_last_100"],
                100 * run["caught_rates"].get("normal", float("nan")),
                run["false_drift_alerts"],
                run["learning_rate_turns"],
            ),
            "    %-22s %16s %20s   %s" % ("fault", "flagged per step", "flagged or drifting", "drift verdict"),
        ]
        lines += [
            "    %-22s %15.1f%% %19.1f%%   %s"
            % (
                k,
                100 * rates.get(k, float("nan")),
                100 * run["caught_rates"].get(k, float("nan")),
                onset(run["drift"][k]),
            )
            for k in FAULTS
        ]
    f = s["fit"]
    lines += [
        "",
        "Serving (%d requests per kind, batch sizes %s x lengths %s, right-padded into forward passes of up "
        "to %d sequences;" % (s["requests_per_kind"], s["batch_sizes"], s["lengths"], s["server_batch"]),
        "         every request judged on its own by its worst sequence; watch fitted on %d normal sequences "
        "of lengths %s," % (f["fitted_rows"], s["reference_lengths"]),
        "         threshold on %d held-out ones for a stated rate of %.0f%% per request (held-out rows flagged: "
        "%.1f%%))" % (f["held_out_rows"], 100 * f["false_alarm_rate"], 100 * f["held_out_flag_rate"]),
    ]
    for kind, rate in s["flag_rates"].items():
        lines.append("  %-22s flagged %5.1f%%" % (kind, 100 * rate))
    for name, groups in s["by"].items():
        lines.append("  by %s:" % name)
        for key, rates in groups.items():
            lines.append("    %-20s %s" % (key, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in rates.items())))
    lines.append(
        "  one source-code sequence among %d prose ones in a forward pass, each its own request: %s"
        % (s["server_batch"] - 1, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in s["one_in_a_batch"].items()))
    )
    d = report["drift"]
    lines += [
        "",
        "Drift verdict at serving (a sequential test of the stream of requests; stated: one false drift alert per "
        "%.0f normal requests)" % d["false_alarms_per"],
        "  normal text through the healthy model: %d requests, %d false drift alerts"
        % (d["normal_requests"], d["false_drift_alerts"]),
    ]
    for kind, st in d["streams"].items():
        detected, back = d["requests_to_detection"][kind], d["requests_to_return"][kind]
        lines += [
            "  %s (%s): %d normal requests, then the fault" % (kind, st["fault"], st["before"]["requests"]),
            "    drift alert %s; per request flagged %.1f%% of %d; weights restored: %s"
            % (
                "after %d requests" % detected if detected else "not within %d requests" % st["after"]["requests"],
                100 * st["after"]["flagged"],
                st["after"]["requests"],
                "returned after %d requests" % back if back else "not returned within %d" % st["restored"]["requests"],
            ),
        ]
    lines += [
        "",
        "Alerts: %d sent, %d received by the webhook on 127.0.0.1, %d e-mail notices logged, %d errors"
        % (a["sent"], a["webhook_received"], a["email_notices"], len(a["errors"])),
        "  all arrived: %s" % a["all_arrived"],
        "",
        "Saved: %s, %s" % (report["persistence"]["training_watch"], report["persistence"]["serving_watch"]),
        "  identical after loading: training scores %s, serving verdicts %s"
        % (report["persistence"]["training_scores_identical"], report["persistence"]["serving_verdicts_identical"]),
        "",
        "Time in our modules:",
        "  per training step once fitted: TrainingWatch.step %.3f ms (extraction, scoring, its share of the "
        "refits), beside the plain loop's step %.3f ms (%.1f%%)"
        % (
            timing["watch.step, watching"],
            timing["training step"],
            100 * timing["watch.step, watching"] / timing["training step"],
        ),
        "  per training step over the whole run: %.3f ms (%.1f%%; the warm-up, the reference and the first fit "
        "included)" % (timing["watch.step"], 100 * timing["watch.step"] / timing["training step"]),
        "  per served forward pass: extract_sequences %.3f ms + judge %.3f ms (the drift test included), "
        "beside the forward pass %.3f ms (%.1f%%)"
        % (
            timing["extract_sequences"],
            timing["judge"],
            timing["forward pass"],
            100 * (timing["extract_sequences"] + timing["judge"]) / timing["forward pass"],
        ),
        "",
        "Tuned on: %s. Held out: %s." % (report["tuning"]["tuned_on"], report["tuning"]["held_out"]),
        "",
        "Plot: %s" % report["plot"],
        "Report: %s" % report["report_json"],
        "Flagged verdicts, as the velmar.watch logger wrote them: %s" % report["flagged_log"],
        "Run time: %.0f s" % report["seconds"],
    ]
    return "\n".join(lines)
