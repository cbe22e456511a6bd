"""``python -m examples.main_job [--quick] [--out DIR]``, from the repository's root."""

from .job import main

main()
