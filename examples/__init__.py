"""Programs that use velmar as a host would: ``python -m examples.main_job`` from the repository's root."""
