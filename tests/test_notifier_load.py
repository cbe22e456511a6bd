"""The notifier under load and with slow webhooks, against a local HTTP server."""

import asyncio
import collections

import pytest
from support.webhooks import EMAIL_NOTICE, assert_ended_normally, body, drain, max_loop_lag, summary

from velmar_server import notifier as nt


@pytest.mark.slow
def test_ten_thousand_dispatches_for_a_hundred_monitors_arrive_once_each(child_server, logs):
    server = child_server
    n = nt.Notifier()
    channels = {}
    for i in range(100):
        mid = "mon-%02d" % i
        kind = i % 5  # webhook only, Slack only, both and e-mail, e-mail only, nothing
        cfg = {
            "webhook_url": server.url("/hook/" + mid) if kind in (0, 2) else None,
            "slack_webhook": server.url("/slack/" + mid) if kind in (1, 2) else None,
            "email": mid + "@example.org" if kind in (2, 3) else None,
        }
        n.configure(mid, **cfg)
        channels[mid] = cfg
    results = [
        {
            "monitor": "mon-%02d" % (k % 100),
            "seq": k,
            "score": k / 8,
            "tau": 45.76,
            "alert": k % 7 == 0,
            "blocks": [k % 3, None, "\u03c4"],
        }
        for k in range(10_000)
    ]

    async def main():
        for r in results:
            await n.dispatch(r["monitor"], r)
        assert_ended_normally(await drain(timeout=120))

    asyncio.run(main())

    expected = collections.Counter()
    for r in results:
        for key in ("webhook_url", "slack_webhook"):
            if channels[r["monitor"]][key]:
                expected[(channels[r["monitor"]][key].split(":%d" % server.port)[1], r["seq"])] += 1
    hits = server.hits
    arrived = collections.Counter((h.path, dict(h.json())["seq"]) for h in hits)
    assert arrived == expected  # every configured POST, once
    for h in hits:
        assert h.json() == body(results[dict(h.json())["seq"]])
    # Within one delivery the generic webhook has answered before the Slack POST starts.
    ends = {dict(h.json())["seq"]: h.end for h in hits if h.path.startswith("/hook/")}
    for h in hits:
        seq = dict(h.json())["seq"]
        if h.path.startswith("/slack/") and seq in ends:
            assert ends[seq] < h.begin
    assert sorted(summary(logs)) == sorted(
        ("INFO", EMAIL_NOTICE, (r["monitor"], channels[r["monitor"]]["email"]))
        for r in results
        if channels[r["monitor"]]["email"]
    )


@pytest.mark.slow
def test_the_event_loop_keeps_turning_while_webhooks_take_two_seconds(child_server, logs):
    server = child_server
    n = nt.Notifier()
    for i in range(2):
        n.configure(
            "slow%d" % i, webhook_url=server.route("/slow%d" % i, delay=2.0), slack_webhook=server.url("/after%d" % i)
        )
    for i in range(5):
        n.configure("fast%d" % i, webhook_url=server.url("/fast%d" % i))

    async def main():
        loop = asyncio.get_running_loop()
        # Worker threads started and requests loaded: one-time costs are not what is measured.
        for i in range(5):
            await n.dispatch("fast%d" % i, {"warm-up": i})
        await drain()
        stop = loop.create_future()
        ticker = asyncio.create_task(max_loop_lag(stop))
        t0 = loop.time()
        for i in range(2):
            await n.dispatch("slow%d" % i, {"slow": i})
        k = 0
        while loop.time() - t0 < 2.2:  # other deliveries go on meanwhile
            await n.dispatch("fast%d" % (k % 5), {"k": k})
            k += 1
            await asyncio.sleep(0.05)
        deliveries = asyncio.all_tasks() - {asyncio.current_task(), ticker}
        if deliveries:
            done, still = await asyncio.wait(deliveries, timeout=30)
            assert not still
            assert_ended_normally(done)
        elapsed = loop.time() - t0
        stop.set_result(None)
        return await ticker, elapsed, k

    lag, elapsed, fast = asyncio.run(main())
    assert elapsed >= 2.0  # the measurement spans the slow answers
    assert lag < 0.05, "the event loop stalled for %.0f ms" % (lag * 1e3)
    assert sorted(server.paths()) == sorted(
        ["/fast%d" % i for i in range(5)]
        + ["/fast%d" % (k % 5) for k in range(fast)]
        + ["/slow0", "/slow1", "/after0", "/after1"]
    )
    assert summary(logs) == []
