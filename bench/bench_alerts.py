"""Benchmark of the watch layer's alerts (AlertSender): what sending costs the host, and how soon all arrive.

    python bench/bench_alerts.py            # 20,000 alerts from plain code, bursts from a coroutine
    python bench/bench_alerts.py --quick    # smaller counts

The notifier is configured with the e-mail channel only (one INFO record per delivery, sent nowhere),
so the figures are the watch layer's and the notifier's own work, without a network.
"""

import argparse
import asyncio
import logging
import statistics
import time


def sender():
    from velmar.watch import AlertSender
    from velmar_server.notifier import Notifier, logger

    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    notifier = Notifier()
    notifier.configure("bench", email="oncall@example.org")
    return AlertSender(notifier, "bench")


def from_plain_code(count, reps):
    print("from plain code: %d alerts a repetition" % count)
    per_send, until_all = [], []
    for _ in range(reps):
        alerts = sender()
        t = time.perf_counter()
        for i in range(count):
            alerts.send({"request": i, "score": 51.2, "threshold": 45.76})
        sent = time.perf_counter() - t
        assert alerts.flush(timeout=600)
        until_all.append(time.perf_counter() - t)
        per_send.append(sent / count)
        alerts.close()
    print("  send, per alert          median %8.1f us  (min %.1f, max %.1f)" % _spread(per_send, 1e6))
    print(
        "  all delivered, per alert median %8.1f us  (min %.1f, max %.1f)"
        % _spread([u / count for u in until_all], 1e6)
    )


async def _ticker(stop, lags, period=0.001):
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        t = loop.time()
        await asyncio.sleep(period)
        lags.append(loop.time() - t - period)


def from_a_coroutine(bursts, size, reps):
    print("from a coroutine of a long-lived loop: %d bursts of %d alerts, each then one await" % (bursts, size))
    worst, until_all = [], []

    async def serve(alerts):
        stop, lags = asyncio.Event(), []
        ticker = asyncio.create_task(_ticker(stop, lags))
        await asyncio.sleep(0.05)
        t = time.perf_counter()
        for _ in range(bursts):
            for i in range(size):
                alerts.send({"request": i, "score": 51.2})
            await asyncio.sleep(0)
        assert await alerts.aflush(timeout=600)
        until_all.append((time.perf_counter() - t) / (bursts * size))
        stop.set()
        await ticker
        worst.append(max(lags))

    for _ in range(reps):
        alerts = sender()
        asyncio.run(serve(alerts))
        alerts.close()
    print("  the loop's longest lag   median %8.1f ms  (min %.1f, max %.1f)" % _spread(worst, 1e3))
    print("  all delivered, per alert median %8.1f us  (min %.1f, max %.1f)" % _spread(until_all, 1e6))


def _spread(samples, scale):
    return statistics.median(samples) * scale, min(samples) * scale, max(samples) * scale


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller counts")
    args = parser.parse_args()
    from_plain_code(2000 if args.quick else 20000, 3)
    from_a_coroutine(10, 200, 3 if args.quick else 5)


if __name__ == "__main__":
    main()
