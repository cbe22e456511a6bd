"""Benchmark of velmar_server.notifier: dispatch latency, delivery throughput, memory flatness.

    python bench/bench_notifier.py            # all three parts
    python bench/bench_notifier.py --quick    # smaller counts

Deliveries go to a local sink: this script started again with --sink, an HTTP
server on 127.0.0.1 in a child process that counts POSTs (a real webhook is
another process too, so its work takes no share of this interpreter's lock).
"""

import argparse
import asyncio
import gc
import logging
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

# --------------------------------------------------------------------- the sink


def run_sink():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    lock = threading.Lock()
    count = [0]

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            with lock:
                count[0] += 1
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 512

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for _line in sys.stdin:  # "count" -> the number of POSTs so far; EOF ends
        with lock:
            print(count[0], flush=True)
    server.shutdown()


class Sink:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--sink"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.port = int(self.proc.stdout.readline())

    def count(self):
        self.proc.stdin.write("count\n")
        return int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


# --------------------------------------------------------------------- helpers


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


async def drain():
    pending = asyncio.all_tasks() - {asyncio.current_task()}
    if pending:
        await asyncio.wait(pending)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def show(label, samples, unit, scale):
    print(
        "  %-46s median %8.3f %s  (min %.3f, max %.3f, %d reps)"
        % (label, statistics.median(samples) * scale, unit, min(samples) * scale, max(samples) * scale, len(samples))
    )


# --------------------------------------------------------------------- parts


async def latency(nt, calls, reps):
    print("dispatch latency: microseconds per awaited call, %d calls a repetition" % calls)
    # Room for every call of a repetition: the calls do not yield to the loop,
    # so none of their deliveries ends before the drain (see the refused row).
    n = nt.Notifier(max_pending=calls)
    n.configure("email", email="oncall@example.invalid")
    n.configure("hook", webhook_url="http://127.0.0.1:9/never-started")
    full = nt.Notifier(max_pending=1)
    full.configure("email", email="oncall@example.invalid")
    result = {"monitor_id": "m", "step": 1, "score": 51.2, "tau": 45.76, "alert": True}

    async def awaited(mid, notifier=n):
        # An awaited dispatch does not yield to the loop, so the deliveries it
        # schedules run only at the drain, outside the timing.
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            for _ in range(calls):
                await notifier.dispatch(mid, result)
            return (time.perf_counter() - t0) / calls
        finally:
            gc.enable()

    def type_error():
        t0 = time.perf_counter()
        for _ in range(calls):
            try:
                n.dispatch(7, result)
            except TypeError:
                pass
        return (time.perf_counter() - t0) / calls

    def coroutine_only():
        t0 = time.perf_counter()
        for _ in range(calls):
            n._dispatch_one("email", result, {}).close()
        return (time.perf_counter() - t0) / calls

    cases = [
        ("unconfigured monitor (nothing scheduled)", lambda: awaited("unknown")),
        ("e-mail only (one task scheduled)", lambda: awaited("email")),
        ("webhook (one task scheduled, not run)", None),
        # All but the first call of a repetition find the one place taken.
        ("refused at max_pending (an ERROR record each)", lambda: awaited("email", full)),
        ("TypeError at the call", type_error),
        ("_dispatch_one coroutine made and closed", coroutine_only),
    ]
    for label, fn in cases:
        if fn is None:
            # The webhook's deliveries must not reach the network: time the
            # dispatch, then cancel what it scheduled.
            samples = []
            for _ in range(reps):
                samples.append(await awaited("hook"))
                for t in asyncio.all_tasks() - {asyncio.current_task()}:
                    t.cancel()
                await drain()
            show(label, samples, "us", 1e6)
            continue
        samples = []
        for _ in range(reps):
            r = fn()
            samples.append(await r if asyncio.iscoroutine(r) else r)
            await drain()
        show(label, samples, "us", 1e6)


async def throughput(nt, sink, results, monitors, reps):
    print(
        "delivery: %d results for %d monitors to the local sink, first dispatch to last arrival" % (results, monitors)
    )
    n = nt.Notifier()
    times = []
    for rep in range(reps + 1):
        for i in range(monitors):
            n.configure("m%d" % i, webhook_url="http://127.0.0.1:%d/r%d/m%d" % (sink.port, rep, i))
        before = sink.count()
        t0 = time.perf_counter()
        for k in range(results):
            await n.dispatch("m%d" % (k % monitors), {"seq": k, "score": k / 8.0})
        await drain()
        dt = time.perf_counter() - t0
        arrived = sink.count() - before
        if arrived != results:
            raise SystemExit("only %d of %d results arrived" % (arrived, results))
        if rep:  # the first round warms up threads and imports
            times.append(dt)
    show("time per batch", times, "s", 1)
    print("  %-46s %8.0f results/s" % ("throughput (median batch)", results / statistics.median(times)))


async def memory(nt, count):
    print(
        "memory: growth of RSS and of live GC-tracked objects over each of 3 rounds after a warm-up;\n"
        "a leak grows every round, noise (pools, threads, allocator) goes both ways"
    )
    n = nt.Notifier()
    n.configure("email", email="oncall@example.invalid")
    refused = "http://127.0.0.1:%d/services/T000/B000/secret?token=x" % closed_port()
    n.configure("refused", webhook_url=refused, slack_webhook=refused)
    result = {"step": 1}

    async def dispatches(k):
        for i in range(k):
            await n.dispatch("email", result)
            if i % 5000 == 4999:
                await drain()
        await drain()

    async def type_errors(k):
        for _ in range(k):
            for call in (lambda: n.dispatch(7, result), lambda: n._post_json("u", [])):
                try:
                    call()
                except TypeError:
                    pass

    async def by_hand(k):
        for _ in range(k):
            coro = n._dispatch_one("email", result, {"email": "x"})
            try:
                coro.send(None)
            except StopIteration:
                pass

    async def failures(k):
        # Connection refused, so each failure record has its address masked.
        for i in range(k):
            await n.dispatch("refused", result)
            if i % 50 == 49:
                await drain()
        await drain()

    cases = [
        ("awaited dispatch, delivery run", dispatches, count),
        ("TypeError at the call (two kinds)", type_errors, count),
        ("_dispatch_one driven by hand", by_hand, count),
        ("failed delivery, address masked", failures, max(count // 50, 200)),
    ]
    for label, fn, k in cases:
        await fn(k)  # warm-up: caches, free lists, executor threads
        growth = []
        for _ in range(3):
            gc.collect()
            rss0, objs0 = rss_kb(), len(gc.get_objects())
            await fn(k)
            gc.collect()
            growth.append("%+d KB %+d" % (rss_kb() - rss0, len(gc.get_objects()) - objs0))
        print("  %-40s %6d calls a round; RSS and objects: %s" % (label, k, ", ".join(growth)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller counts")
    parser.add_argument("--sink", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--only", nargs="+", choices=["latency", "throughput", "memory"])
    args = parser.parse_args()
    if args.sink:
        return run_sink()
    parts = args.only or ["latency", "throughput", "memory"]

    import velmar_server.notifier as nt

    # Failure records are built as usual but go nowhere.
    nt.logger.addHandler(logging.NullHandler())
    nt.logger.propagate = False
    print("velmar_server.notifier from %s" % nt.__file__)

    async def run():
        if "latency" in parts:
            await latency(nt, 2000 if args.quick else 20000, 5 if args.quick else 9)
        if "throughput" in parts:
            sink = Sink()
            try:
                await throughput(nt, sink, 500 if args.quick else 2000, 20, 2 if args.quick else 3)
            finally:
                sink.close()
        if "memory" in parts:
            await memory(nt, 10000 if args.quick else 100000)

    asyncio.run(run())


if __name__ == "__main__":
    main()
