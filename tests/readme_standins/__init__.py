"""Harnesses around the README's Python blocks (see tests/test_readme.py).

Each module sets up, before a block runs, the names the block takes from the reader's own program
(a model, a Trainer, traffic), kept small enough to run in seconds, and checks afterwards, in
``after_block(names)``, that the block did what the README says.
"""
