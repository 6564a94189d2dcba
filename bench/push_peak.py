#!/usr/bin/env python3
"""Concurrent large pushes against the agent's HTTP API: N clients at once, each POSTing one body of
about SIZE MiB of small numeric samples to /api/update, while a prober asks /api/version every 50 ms.
Prints one line: answers by status, the samples in the bodies, and the prober's answers and slowest
answer. Never asserts: the caller reads the agent's peak memory around it.

Usage: push_peak.py PORT [CLIENTS=16] [SIZE_MIB=8]   (always 127.0.0.1)
"""
import http.client
import sys
import threading
import time

port = int(sys.argv[1])
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 16
size = int(float(sys.argv[3] if len(sys.argv) > 3 else 8) * (1 << 20))

# The smallest sample the push route takes: 40 bytes with its comma.
sample = b'{"Metric":"m","Endpoint":"e","Value":1}'
count = (size - 2) // (len(sample) + 1)
body = b"[" + b",".join([sample] * count) + b"]"
assert len(body) <= size

lock = threading.Lock()
answers = {}
probe = {"ok": 0, "failed": 0, "slowest": 0.0}
done = threading.Event()


def push():
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("POST", "/api/update", body, {"Content-Type": "application/json"})
        status = c.getresponse().status
        c.close()
    except Exception as e:  # noqa: BLE001 - the figure is what happened
        status = type(e).__name__
    with lock:
        answers[status] = answers.get(status, 0) + 1


def prober():
    while not done.is_set():
        t0 = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/version")
            ok = c.getresponse().status == 200
            c.close()
        except Exception:  # noqa: BLE001
            ok = False
        dt = time.monotonic() - t0
        with lock:
            probe["ok" if ok else "failed"] += 1
            probe["slowest"] = max(probe["slowest"], dt)
        time.sleep(0.05)


p = threading.Thread(target=prober)
p.start()
t0 = time.monotonic()
threads = [threading.Thread(target=push) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
done.set()
p.join()
print("push_peak: %d pushes of %.1f MiB (%d samples each) in %.1f s; answers %s; /api/version during: %d ok, %d failed, slowest %.0f ms"
      % (clients, len(body) / (1 << 20), count, elapsed,
         " ".join("%s:%d" % (k, v) for k, v in sorted(answers.items(), key=lambda kv: str(kv[0]))),
         probe["ok"], probe["failed"], probe["slowest"] * 1000))
