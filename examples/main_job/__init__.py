"""The main job: watch a small language model while it trains and while it serves.

Runs on a CPU in a few minutes and downloads nothing:

* builds a GPT-2 with random weights from a ``transformers`` config (byte-level
  tokens, ids 0-255, so no tokenizer is needed) and trains it on prose taken
  from the docstrings of the standard library on this machine;
* trains it in a plain loop judged step by step by ``velmar.watch.TrainingWatch``
  (warm-up, reference, fit, a verdict per step), a fresh model in a plain loop on
  a cosine schedule with warm restarts, then twice more through
  ``transformers.Trainer`` with ``WatchCallback`` (linear and cosine learning-rate
  schedules with warm-up, two micro-batches per step); in each run five
  faults (corrupted labels, a 10x learning-rate spike, random-byte batches, a
  block frozen, a block's weights multiplied by 3) come after a stretch of
  healthy steps, each rolled back after it;
* serves requests of mixed batch sizes and lengths the way a server batches
  them: whole requests right-padded to the longest of a forward pass, with an
  attention mask; a ``ServingWatch`` reads that same pass (one row per
  sequence, ``extract_sequences``), is fitted on normal traffic and judges
  every request on its own: normal text, random bytes, Python source code, and
  normal text through a model with one corrupted layer; then streams of normal
  text during which a layer of the model is corrupted (noise of 1x and 10x its
  spread), counting the requests until the drift alert;
* hands every flagged step or request to ``Notifier`` (a webhook on a local
  HTTP receiver and an e-mail channel), saves the training watch and the
  serving watch as JSON, loads them back, checks they judge identically, draws the scores over time and
  prints a report (also written as ``report.json``).

Run it from the repository's root: ``python -m examples.main_job [--quick] [--out DIR]``
(``./scripts/dev demo`` sets up the environment first).

One file per job, in the order the run takes them: ``config`` (sizes and
rates), ``corpus`` (the text), ``model``, ``faults``, ``training``,
``traffic`` and ``serving``, ``receiver`` (where the alerts land),
``round_trip``, ``plot``, ``report``, ``bookkeeping`` (timing and progress),
and ``job``, which runs them.
"""

from .job import main, run

__all__ = ["main", "run"]
