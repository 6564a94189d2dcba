#!/usr/bin/env python3
"""Counts, for the soak benchmark, the samples that should have reached the sink against those that
did, and prints one line per kind:
  pushed   every number of soak.push.seq the agent confirmed with "success" (ACKED: FIRST LAST EPOCH TRIES)
  plugin   every number the sequence plugin printed before the cut (SEQLOG: N EPOCH)
  spooled  every line seen in a spool file (SNAPDIR: the last copy of each spool file)
For each kind also the part that belongs to the outage window [START, END]. Exits 1 when a sample of
any kind is missing at the sink.

Usage: check.py SINK_OUT ACKED SEQLOG PLUGIN_METRIC SNAPDIR CUT START END
"""
import collections
import json
import os
import sys

sink_out, acked_path, seqlog, plugin_metric, snapdir = sys.argv[1:6]
cut, start, end = (int(x) for x in sys.argv[6:9])


def key(m):
    # A sample's identity: the fields the agent sets, with the zero values the encoders leave out.
    return (m.get("Metric", ""), m.get("Endpoint", ""), m.get("Tags", ""), int(m.get("Timestamp", 0)),
            round(float(m.get("Value", 0)), 3))


arrived = collections.Counter()
pushed_arrived, plugin_arrived = set(), set()
requests = 0
with open(sink_out, errors="replace") as f:
    for line in f:
        try:
            r = json.loads(line)
        except ValueError:
            continue  # a line cut short when the sink was stopped
        if r.get("method") != "/telvar3.Transfer/Update":
            continue
        requests += 1
        for m in r.get("request", {}).get("MetricValues", []):
            arrived[key(m)] += 1
            v = m.get("Value", 0)
            if m.get("Metric") == "soak.push.seq":
                pushed_arrived.add(int(v))
            elif m.get("Metric") == plugin_metric:
                plugin_arrived.add(int(v))

lost_any = False


def report(kind, sent, got, sent_out, got_out):
    global lost_any
    lost = sent - got
    lost_any |= lost > 0
    print("soak: %-8s sent %8d  arrived %8d  lost %d   (during the outage: sent %d, arrived %d)"
          % (kind, sent, got, lost, sent_out, got_out))


# Pushes: a batch confirmed during the outage, or refused at least once before its confirmation,
# was pushed while the transfer service was away.
sent = got = sent_out = got_out = 0
if os.path.exists(acked_path):
    for line in open(acked_path):
        p = line.split()
        if len(p) < 3:
            continue
        first, last, when = int(p[0]), int(p[1]), int(p[2])
        tries = int(p[3]) if len(p) > 3 else 1
        during = start <= when <= end or (tries > 1 and when >= start)
        for n in range(first, last + 1):
            sent += 1
            ok = n in pushed_arrived
            got += ok
            if during:
                sent_out += 1
                got_out += ok
report("pushed", sent, got, sent_out, got_out)

sent = got = sent_out = got_out = 0
if os.path.exists(seqlog):
    for line in open(seqlog):
        p = line.split()
        if len(p) != 2 or int(p[1]) >= cut:
            continue
        n, when = int(p[0]), int(p[1])
        ok = n in plugin_arrived
        sent += 1
        got += ok
        if start <= when <= end:
            sent_out += 1
            got_out += ok
report("plugin", sent, got, sent_out, got_out)

spooled = collections.Counter()
for name in sorted(os.listdir(snapdir)) if os.path.isdir(snapdir) else []:
    with open(os.path.join(snapdir, name), errors="replace") as f:
        for line in f:
            if not line.endswith("\n"):
                continue  # the copy caught a line being written; a later copy holds it whole
            try:
                spooled[key(json.loads(line))] += 1
            except (ValueError, TypeError, AttributeError):
                continue
sent = got = sent_out = got_out = 0
for k, n in spooled.items():
    ok = min(n, arrived[k])
    sent += n
    got += ok
    if start <= k[3] <= end:
        sent_out += n
        got_out += ok
report("spooled", sent, got, sent_out, got_out)
print("soak: the sink took %d transfer requests, %d samples" % (requests, sum(arrived.values())))
by_metric = collections.Counter(k[0] for k in arrived.elements() if k[0].startswith("soak.plugin."))
print("soak: plugin samples by metric: " + ", ".join("%s %d" % kv for kv in sorted(by_metric.items())))
sys.exit(1 if lost_any else 0)
