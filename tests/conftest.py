"""Markers and fixtures shared by the suite; the helpers behind them are in tests/support/."""

import logging
import os

import pytest

pytest.register_assert_rewrite("support")

from support.fast_paths import ran  # noqa: E402
from support.models import tiny_gpt2  # noqa: E402
from support.webhooks import LOGGER_NAME, ChildWebhookServer, DrippingServer, WebhookServer  # noqa: E402

import velmar.core.extractors.llm as llm  # noqa: E402
import velmar.core.pairwatch as pw  # noqa: E402

# Set by `scripts/dev sanitize`: the modules run with AddressSanitizer, whose
# quarantine and shadow memory make the process grow on every allocation.
SANITIZED = os.environ.get("VELMAR_SANITIZE") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "memory_growth: measures how the process's memory grows; skipped under the sanitizer build"
    )
    config.addinivalue_line(
        "markers", "slow: takes tens of seconds or more; `-m \"not slow\"` leaves it out of a quick run"
    )


# Module fixtures that train a model, run the main job or a host's loop: every test using one is slow.
SLOW_FIXTURES = {"trained", "report", "host_run"}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if SLOW_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.slow)
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="memory growth is not measurable under the sanitizer build")
    for item in items:
        if item.get_closest_marker("memory_growth"):
            item.add_marker(skip)


@pytest.fixture
def fresh_counts():
    """Fast-path counts of the monitor and extractor modules start at zero."""
    ran(pw)
    ran(llm)


@pytest.fixture
def server():
    s = WebhookServer()
    yield s
    s.close()


@pytest.fixture
def child_server():
    s = ChildWebhookServer()
    yield s
    s.close()


@pytest.fixture
def dripping():
    """Makes DrippingServers, each closed at the end."""
    made = []

    def make(**kw):
        made.append(DrippingServer(**kw))
        return made[-1]

    yield make
    for s in made:
        s.close()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    return caplog


@pytest.fixture(scope="module")
def gpt2():
    return tiny_gpt2()
