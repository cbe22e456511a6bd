"""Every Python block of the README, copied into a fresh file, runs as written.

Each block runs in a fresh interpreter, in an empty folder. What a block takes from the reader's own
program (a model, a Trainer, traffic, a server) comes from a harness named in an HTML comment on the
line right above the block's fence:

    <!-- readme-test: with NAME -->     tests/readme_standins/NAME.py runs first, in the same namespace;
                                        its after_block(globals()) runs last and checks the outcome
    <!-- readme-test: skip REASON -->   the block is left out (REASON says why, for the reader of the file)

A Python block with neither marker runs on its own. Blocks of other languages are not run: `sh` blocks
set up or start long jobs (each checked to name only commands and files that exist), `text` blocks show
output.
"""

import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import pytest

pytest.importorskip("transformers")

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
STANDINS = Path(__file__).resolve().parent / "readme_standins"

FENCE = re.compile(r"^( *)```(\w*)\n(.*?)^\1```$", re.S | re.M)
MARKER = re.compile(r"<!-- readme-test: (with|skip) ?(.*?) -->\s*$")


@dataclass
class Block:
    language: str
    code: str
    line: int
    marker: Optional[str]  # "with" or "skip"
    argument: str

    @property
    def id(self) -> str:
        return f"line{self.line}" + (f"-{self.argument}" if self.marker == "with" else "")


def readme_blocks() -> List[Block]:
    text = README.read_text(encoding="utf-8")
    blocks = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        before = text[: m.start()].rstrip("\n ").rpartition("\n")[2]
        marker = MARKER.search(before)
        indent = len(m.group(1))
        code = "\n".join(row[indent:] for row in m.group(3).splitlines())
        blocks.append(Block(m.group(2), code, line, *(marker.groups() if marker else (None, ""))))
    return blocks


BLOCKS = readme_blocks()
PYTHON = [b for b in BLOCKS if b.language == "python" and b.marker != "skip"]
# Blocks that train for a minute (the Quickstart's 900 steps), run a Trainer or a training loop, or fit a watch.
SLOW = {"quickstart", "trainer", "raw_calls", "lightning", "serving"}


def test_every_block_says_what_it_is():
    assert {b.language for b in BLOCKS} <= {"python", "sh", "text"}, [(b.line, b.language) for b in BLOCKS]
    assert len(PYTHON) >= 4
    for b in BLOCKS:
        if b.marker == "with":
            assert (STANDINS / f"{b.argument}.py").is_file(), f"README line {b.line}: no harness {b.argument!r}"


@pytest.mark.parametrize(
    "block", [pytest.param(b, id=b.id, marks=[pytest.mark.slow] if b.argument in SLOW else []) for b in PYTHON]
)
def test_python_block_runs_as_written(block, tmp_path):
    parts = []
    if block.marker == "with":
        parts.append((STANDINS / f"{block.argument}.py").read_text(encoding="utf-8"))
    parts.append(block.code)
    if block.marker == "with":
        parts.append("after_block(globals())")
    script = tmp_path / "block.py"
    script.write_text("\n\n".join(parts) + "\n", encoding="utf-8")
    # The harnesses' shared helper, beside the script (the harnesses' folder itself is not on the path: its
    # files are named after what they stand in for, `lightning` say).
    shutil.copy(STANDINS / "_readme_tiny.py", tmp_path)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, f"README block at line {block.line}:\n{run.stderr[-4000:]}"


def test_shell_blocks_name_commands_and_files_that_exist():
    dev = (ROOT / "scripts" / "dev").read_text(encoding="utf-8")
    subcommands = set(re.findall(r"^    (\w+)\)$", dev, re.M))
    for b in (b for b in BLOCKS if b.language == "sh"):
        for command in b.code.splitlines():
            words = shlex.split(command, comments=True)
            if not words:
                continue
            if words[0] == "./scripts/dev":
                assert words[1] in subcommands, f"README line {b.line}: {command}"
            for word in words:
                if re.fullmatch(r"[\w./-]+\.(py|sh)", word) or word.startswith("./"):
                    assert (ROOT / word).exists(), f"README line {b.line}: {word} does not exist"
