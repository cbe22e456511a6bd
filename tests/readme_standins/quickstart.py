"""The Quickstart is whole: nothing stands in; afterwards the watch judges and its document is saved."""

from typing import Any, Dict


def after_block(names: Dict[str, Any]) -> None:
    watch = names["watch"]
    assert watch.phase == "watching" and watch.fit_report is not None, watch.phase
    with open("training_watch.json", encoding="utf-8") as f:
        assert f.read().startswith('{"type": "velmar_watch_v1"')
