"""The interpreter exits while other threads are inside our calls: it ends quietly, as it does with
Python's own daemon threads, on every road that releases the lock or calls a library that does."""

import os
import subprocess
import sys
import textwrap

import pytest

_PRELUDE = """
import sys, threading, time
import numpy as np, torch, torch.nn as nn
started = threading.Barrier(3, timeout=60)
"""

_MONITOR = """
import velmar.core.pairwatch as pw
rng = np.random.default_rng(0)
S = rng.standard_normal((64, 3)).astype(np.float32)
Z = rng.standard_normal((64, 3)).astype(np.float32)
m = pw.BlockwiseAssociationMonitor(hidden=(8,), context_dim=4, epochs=2, batch_size=16, block_sizes=(1, 2))
m.fit(S, Z)
"""

# Each road: the setup, then the call a daemon thread repeats.
ROADS = {
    "extractor training": (
        """
import velmar.core.extractors.llm as llm
ext = llm.LLMExtractor(nn.Sequential(nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 8)))
logits, loss = torch.randn(64, 4100), torch.tensor(2.5)
""",
        "ext.extract_training(logits, loss)",
    ),
    "extractor inference": (
        """
import velmar.core.extractors.llm as llm
class LM(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(500, 256)
        self.layers = nn.ModuleList([nn.Linear(256, 256) for _ in range(3)])
        self.head = nn.Linear(256, 500)
    def forward(self, ids, attention_mask=None):
        h = self.embed(ids)
        for layer in self.layers:
            h = torch.relu(layer(h))
        return self.head(h)
ext = llm.LLMExtractor(LM())
x = torch.randint(0, 500, (8, 64))
""",
        "ext.extract_inference(x, None)",
    ),
    "monitor score_batch": (
        _MONITOR
        + """
S2, Z2 = np.repeat(S, 300, 0), np.repeat(Z, 300, 0)
""",
        "m.score_batch(S2, Z2)",
    ),
    "monitor fit": (
        """
import velmar.core.pairwatch as pw
rng = np.random.default_rng(0)
S = rng.standard_normal((256, 3)).astype(np.float32)
Z = rng.standard_normal((256, 3)).astype(np.float32)
""",
        "pw.BlockwiseAssociationMonitor(hidden=(16,), context_dim=4, epochs=3, block_sizes=(1, 2)).fit(S, Z)",
    ),
    "notifier delivery": (
        """
import asyncio, logging, socket
import velmar_server.notifier as nt
logging.getLogger("velmar_server.notifier").addHandler(logging.NullHandler())
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
n = nt.Notifier()
n.configure("m", webhook_url="http://127.0.0.1:%d/hook" % port)
async def deliver():
    await n.dispatch("m", {"score": 1.0})
    await asyncio.sleep(0.01)
""",
        "asyncio.run(deliver())",
    ),
}

_THREADS = """
def loop():
    {call}
    started.wait()
    while True:
        {call}
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.2)
"""


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


@pytest.mark.slow
@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_exit_with_daemon_threads_inside_a_call_is_quiet(road):
    setup, call = road
    run = _run(_PRELUDE + textwrap.dedent(setup) + _THREADS.format(call=call))
    assert (run.returncode, run.stderr) == (0, "")


# Under the sanitizer build the forced unwind stops in the sanitizer runtime's own assembly frames,
# outside our code, and the child ends with its report; the normal build checks our frames.
@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("VELMAR_SANITIZE") == "1", reason="the unwind meets the sanitizer runtime's frames")
def test_a_call_that_outlasts_the_exits_wait_is_unwound_through_our_frames_quietly():
    # The forward pass never ends: the exit stops waiting for the call after a second, and the
    # interpreter then ends the thread inside it, unwinding through the extractor's frames.
    code = (
        _PRELUDE
        + """
import velmar.core.extractors.llm as llm
class Endless(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(4, 4)
    def forward(self, x):
        started.wait()
        while True:
            time.sleep(0.001)
ext = llm.LLMExtractor(Endless())
for _ in range(2):
    threading.Thread(target=ext.extract_inference, args=(torch.randn(2, 4), None), daemon=True).start()
started.wait()
time.sleep(0.2)
"""
    )
    run = _run(code)
    assert (run.returncode, run.stderr) == (0, "")


@pytest.mark.slow
def test_an_atexit_callback_that_joins_a_thread_inside_a_call_does_not_hang_the_exit():
    # Registered before the module is imported, so it runs after the module's own exit callback.
    code = (
        _PRELUDE
        + """
import atexit
stop = threading.Event()
worker = None
def join_worker():
    stop.set()
    worker.join(30)
    print("joined" if not worker.is_alive() else "still running")
atexit.register(join_worker)
"""
        + textwrap.dedent(_MONITOR)
        + """
S2, Z2 = np.repeat(S, 300, 0), np.repeat(Z, 300, 0)
def loop():
    started.wait()
    while not stop.is_set():
        m.score_batch(S2, Z2)
worker = threading.Thread(target=loop, daemon=True)
worker.start()
threading.Thread(target=started.wait, daemon=True).start()
started.wait()
time.sleep(0.2)
"""
    )
    run = _run(code)
    assert (run.returncode, run.stdout, run.stderr) == (0, "joined\n", "")


@pytest.mark.slow
def test_the_exiting_thread_itself_passes_the_gate():
    # The hook is registered before the module is imported, so it runs after the module's own exit
    # callback has closed the gate; the cycle's __del__ runs in the finalisation that follows.
    code = (
        """
import atexit, time
import numpy as np
def calls_at_exit():
    t = time.monotonic()
    for _ in range(3):
        m.score(S[0], Z[0])
    m.to_dict()
    print("atexit %.1f" % (time.monotonic() - t), flush=True)
atexit.register(calls_at_exit)
"""
        + textwrap.dedent(_MONITOR)
        + """
class SavesOnCollection:
    def __del__(self):
        t = time.monotonic()
        m.to_dict()
        print("del %.1f" % (time.monotonic() - t), flush=True)
cycle = SavesOnCollection()
cycle.itself = cycle
"""
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "atexit 0.0\ndel 0.0\n", "")
