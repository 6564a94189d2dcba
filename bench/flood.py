#!/usr/bin/env python3
"""Push flood against the agent's HTTP API: N clients, each on its own keep-alive connection, POST
small sample arrays to /api/update as fast as the agent answers, for a number of seconds. Prints one
line: requests answered, by status, and the rate.

Usage: flood.py PORT [CLIENTS=200] [SECONDS=30]   (always 127.0.0.1)
"""
import http.client
import json
import sys
import threading
import time

port = int(sys.argv[1])
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 200
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
deadline = time.monotonic() + seconds
lock = threading.Lock()
counts = {}


def body(i, n):
    now = int(time.time())
    return json.dumps([
        {"Metric": "bench.flood", "Endpoint": "127.0.0.2", "Tags": "client=%d" % i, "Value": n,
         "Timestamp": now, "Frequency": 60}
    ])


def client(i):
    mine = {}
    n = 0
    conn = None
    while time.monotonic() < deadline:
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("POST", "/api/update", body(i, n), {"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            mine[r.status] = mine.get(r.status, 0) + 1
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            key = type(e).__name__
            mine[key] = mine.get(key, 0) + 1
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.01)
        n += 1
    if conn is not None:
        conn.close()
    with lock:
        for k, v in mine.items():
            counts[k] = counts.get(k, 0) + v


threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
t0 = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
total = sum(counts.values())
print("flood: %d clients, %.0f s: %d requests (%s), %.0f/s" % (
    clients, elapsed, total, ", ".join("%s: %d" % (k, v) for k, v in sorted(counts.items(), key=str)),
    total / elapsed if elapsed > 0 else 0))
