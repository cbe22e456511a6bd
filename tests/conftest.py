"""Markers shared by the suite."""

import os

import pytest

# Set by `scripts/dev sanitize`: the modules run with AddressSanitizer, whose
# quarantine and shadow memory make the process grow on every allocation.
SANITIZED = os.environ.get("VELMAR_SANITIZE") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "memory_growth: measures how the process's memory grows; "
                                       "skipped under the sanitizer build")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="memory growth is not measurable under the sanitizer build")
    for item in items:
        if item.get_closest_marker("memory_growth"):
            item.add_marker(skip)
