#!/usr/bin/env python3
"""Steady pushes to the agent's /api/update for the soak benchmark: RATE samples a second in
requests of BATCH samples, each sample carrying its own sequence number as its value. A request
the agent does not answer with 200 "success" (the transfer service did not take it) is sent again,
unchanged, a second later: nothing pushed is given up. Every accepted request appends
"FIRST LAST EPOCH TRIES" to ACKED, so the check afterwards knows which numbers the agent confirmed.
Ends on SIGTERM after the request in hand; prints one line of counts.

Usage: push.py PORT RATE BATCH ACKED   (always 127.0.0.1; metric soak.push.seq)
"""
import http.client
import json
import signal
import sys
import time

port, rate, batch, acked_path = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
stop = False


def on_term(signum, frame):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
period = batch / rate
seq = 0
accepted = refused = errors = 0
conn = None
acked = open(acked_path, "a", buffering=1)
next_at = time.monotonic()
while not stop:
    now = int(time.time())
    body = json.dumps([
        {"Metric": "soak.push.seq", "Endpoint": "127.0.0.2", "Tags": "soak=push", "Value": seq + i,
         "Timestamp": now, "Frequency": 60}
        for i in range(batch)
    ])
    # Sent until the agent takes it: a refused request is retried with the same numbers.
    tries = 0
    while True:
        tries += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("POST", "/api/update", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            text = r.read()
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
            if r.status == 200 and text.strip() == b"success":
                accepted += 1
                acked.write("%d %d %d %d\n" % (seq, seq + batch - 1, int(time.time()), tries))
                break
            refused += 1
        except (OSError, http.client.HTTPException):
            errors += 1
            if conn is not None:
                conn.close()
            conn = None
        # A stop during an outage leaves the refused batch unsent: it was never confirmed.
        if stop:
            break
        time.sleep(1)
    seq += batch
    next_at = max(next_at + period, time.monotonic() - 1)
    pause = next_at - time.monotonic()
    if pause > 0 and not stop:
        time.sleep(pause)
print("push: %d requests accepted (%d samples), %d refused and sent again, %d connection errors"
      % (accepted, accepted * batch, refused, errors))
