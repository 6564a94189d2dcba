#!/usr/bin/env python3
"""A fleet of agents against one platform, all on loopback: what the fleet costs the platform.

Run through bench/fleet.sh (see its usage). Starts a real ZooKeeper, FLEET_TRANSFER transfer and
FLEET_HEARTBEAT heartbeat instances (the sink in counting mode: it keeps no request), and N agents,
each with its own 127.1.x.y address, every interval shortened to FLEET_INTERVAL seconds (pooled
connections live 5 intervals, as 300 s at 60-s intervals). All agents start within a second or two.
Then, in this order: a steady window; one transfer instance removed from ZooKeeper while it still
answers and a new one added; ZooKeeper stopped for FLEET_ZK_DOWN seconds and started again; every
transfer instance failing for FLEET_OUTAGE seconds, then recovering; the agents stopped.

With FLEET_PRODUCTION=1 the agents keep the shipped configuration (etc/cfg.json: 60-s intervals,
5-s batch timer, 300-s spool files and pooled connections) apart from their addresses and
directories, and only the steady load and the outage are run: a steady window, every transfer
instance failing for FLEET_OUTAGE (300 s), the drain after it, the stop.

Prints one table. Asserts nothing about timing; exits 1 only when a process crashed or a sample
was lost (a gap in an agent's load-average series, which every pass of every agent carries once).
"""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 300
BUILD = os.path.abspath(sys.argv[2])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PRODUCTION = os.environ.get("FLEET_PRODUCTION", "") == "1"
SHIPPED = json.load(open(os.path.join(SRC, "etc", "cfg.json")))
I = SHIPPED["interval"]["cpu"] if PRODUCTION else int(os.environ.get("FLEET_INTERVAL", "10"))
NT = int(os.environ.get("FLEET_TRANSFER", "3"))
NH = int(os.environ.get("FLEET_HEARTBEAT", "2"))
ZK_DOWN = int(os.environ.get("FLEET_ZK_DOWN", str(3 * I)))
OUTAGE = int(os.environ.get("FLEET_OUTAGE", str(5 * I)))
MAX_AGE = 5 * I
STEADY = 240 if PRODUCTION else 6 * I  # the steady window (s)
DRAIN_MAX = 1200 if PRODUCTION else 120 * I  # how long the drain is waited for (s)
TRACK = "sys.host.loadavg1min"
NS = "/fleet"

AGENT = os.path.join(BUILD, "agent")
SINK = os.path.join(BUILD, "sink")
TMP = tempfile.mkdtemp(prefix="fleet-")
procs = []  # (name, Popen) of everything started, stopped at the end
crashes = []


def log(msg):
    print(f"fleet: [{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def four(port, cmd):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(cmd.encode())
            out = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
            return out.decode(errors="replace")
    except OSError:
        return ""


# ---- ZooKeeper

ZK_PORT = free_port()
ZK = f"127.0.0.1:{ZK_PORT}"
ZK_DIR = os.path.join(TMP, "zk")
zk_proc = None


def start_zk():
    global zk_proc
    os.makedirs(os.path.join(ZK_DIR, "data"), exist_ok=True)
    with open(os.path.join(ZK_DIR, "zoo.cfg"), "w") as f:
        f.write(f"tickTime=500\ninitLimit=10\nsyncLimit=5\ndataDir={ZK_DIR}/data\nclientPort={ZK_PORT}\n"
                "clientPortAddress=127.0.0.1\nadmin.enableServer=false\n4lw.commands.whitelist=*\n"
                "maxClientCnxns=0\n")
    zk_proc = subprocess.Popen(
        ["java", "-Xmx512m", "-XX:+UseSerialGC", "-Dzookeeper.admin.enableServer=false", "-cp",
         f"{ZK_DIR}:/usr/share/java/zookeeper.jar", "org.apache.zookeeper.server.ZooKeeperServerMain",
         f"{ZK_DIR}/zoo.cfg"], stdout=open(f"{ZK_DIR}/server.log", "a"), stderr=subprocess.STDOUT)
    for _ in range(300):
        if four(ZK_PORT, "ruok") == "imok":
            return
        time.sleep(0.1)
    sys.exit("fleet: ZooKeeper did not start")


def stop_zk():
    zk_proc.terminate()
    try:
        zk_proc.wait(20)
    except subprocess.TimeoutExpired:
        zk_proc.kill()
        zk_proc.wait()


def zk_watches():
    m = {}
    for line in four(ZK_PORT, "mntr").splitlines():
        parts = line.split("\t")
        if len(parts) == 2:
            m[parts[0]] = parts[1]
    wchs = four(ZK_PORT, "wchs")
    total = [l for l in wchs.splitlines() if l.startswith("Total watches:")]
    wchc = four(ZK_PORT, "wchc")
    return {
        "watch_count": int(m.get("zk_watch_count", -1)),
        "connections": int(m.get("zk_num_alive_connections", -1)),
        "wchs": int(total[0].split(":")[1]) if total else -1,
        "wchc_sessions": sum(1 for l in wchc.splitlines() if l.startswith("0x")),
    }


def zk_delete(path):
    # The ZooKeeper package's own command-line client.
    subprocess.run(["/usr/share/zookeeper/bin/zkCli.sh", "-server", ZK, "delete", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


# ---- sinks

class Sink:
    def __init__(self, name, node):
        self.name = name
        self.base = os.path.join(TMP, name)
        self.count = self.base + ".count"
        self.control = self.base + ".control"
        with open(self.control, "w") as f:
            f.write("ok\n")
        self.p = subprocess.Popen(
            [SINK, "--listen", "127.0.0.1:0", "--control", self.control, "--port-file", self.base + ".port",
             "--zk", ZK, "--node", node, "--count", self.count, "--dedup-window", "900", "--track", TRACK,
             "--log", self.base + ".zk"], stdout=subprocess.DEVNULL, stderr=open(self.base + ".err", "w"))
        procs.append((name, self.p))
        for _ in range(600):
            if "registered" in open(self.base + ".err").read():
                break
            time.sleep(0.05)
        self.port = int(open(self.base + ".port").read())
        self.node = f"{node}/127.0.0.1:{self.port}"

    def mode(self, words):
        with open(self.control, "w") as f:
            f.write(words + "\n")

    def seconds(self):
        """{sec: {update, samples, dup, agents, alive, alive_agents, other}} of the lines so far."""
        out = {}
        try:
            for line in open(self.count):
                f = line.split()
                if not f or f[0] != "sec":
                    continue
                d = {f[i]: int(f[i + 1]) for i in range(2, len(f) - 1, 2)}
                out[int(f[1])] = d
        except FileNotFoundError:
            pass
        return out


def cpu_ticks(pid):
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])
    except (OSError, IndexError):
        return None


def rollup(pid):
    d = {}
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            p = line.split()
            if len(p) >= 2 and p[0].endswith(":") and p[1].isdigit():
                d[p[0][:-1]] = int(p[1])
        d["Threads"] = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        pass
    return d


def agent_config(i, ip, adir):
    if PRODUCTION:
        c = json.loads(json.dumps(SHIPPED))
        c["ip"], c["zk"] = ip, ZK
        c["heartbeat"].update({"ns": NS + "/heartbeat", "addr": ""})
        c["transfer"].update({"ns": NS + "/transfer", "addr": "", "gray": ""})
        c["log"].update({"logdir": adir + "/log", "logprefix": "agent_", "loglevel": "WARN", "logtotalsize": 100})
        c["http"] = {"enabled": False, "listen_port": 0}
        c["plugin"]["dir"] = adir + "/plugin/"
        c["collector"]["ifaceprefix"] = ["eth", "en", "lo"]
        c["resend"].update({"datadir": adir + "/spool", "datadirgray": adir + "/spoolgray"})
        return c
    return {
        "ip": ip, "zk": ZK,
        "heartbeat": {"ns": NS + "/heartbeat", "enabled": True, "interval": I, "timeout": 5, "alive_interval": I},
        "transfer": {"ns": NS + "/transfer", "gray": "", "enabled": True, "interval": I, "timeout": 5,
                     "conn_max_age": MAX_AGE},
        "interval": {"cpu": I, "net": I, "mem": I, "load": I, "diskio": I, "agent": I},
        "log": {"logdir": adir + "/log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
                "logtotalsize": 100, "loglevel": "WARN", "logretention": 86400},
        "collector": {"ifaceprefix": ["eth", "en", "lo"],
                      "diskstats": {"deviceName": {"whitelist": ["."], "blacklist": ["^loop", "^ram"]}},
                      "filesys": {"fileSystem": {"whitelist": [], "blacklist": ["tmpfs", "overlay", "squashfs"]},
                                  "mountDevice": {"whitelist": ["^/dev/"], "blacklist": []},
                                  "mountPoint": {"whitelist": [], "blacklist": ["^/proc", "^/sys", "^/run", "^/dev"]}}},
        "http": {"enabled": False, "listen_port": 0},
        "package": {"size": 500, "frequency": I, "queuelen": 10000},
        "resend": {"enabled": True, "splittime": MAX_AGE, "retentiontime": 86400, "datadir": adir + "/spool",
                   "datadirgray": adir + "/spoolgray", "maxsize": 1024},
    }


def spool_files(adir):
    return [p for p in glob.glob(adir + "/spool/*") if os.path.basename(p).isdigit()]


def spool_lines(adir):
    n = 0
    for p in spool_files(adir):
        try:
            with open(p, "rb") as f:
                n += sum(1 for _ in f)
        except OSError:
            pass  # resent and removed meanwhile
    return n


def quantiles(values):
    """Median, 90th percentile and maximum of a list (0s when empty)."""
    v = sorted(values)
    if not v:
        return 0, 0, 0
    return v[len(v) // 2], v[min(len(v) - 1, len(v) * 9 // 10)], v[-1]


def window(sinks, a, b, key):
    """Per sink: the sum of `key` over the seconds [a, b)."""
    return {s.name: sum(d.get(key, 0) for t, d in s.seconds().items() if a <= t < b) for s in sinks}


def per_second(sinks, a, b, key):
    tot = {}
    for s in sinks:
        for t, d in s.seconds().items():
            if a <= t < b:
                tot[t] = tot.get(t, 0) + d.get(key, 0)
    return tot


def phase_histogram(sinks, a, b, key):
    """Share of `key` per second of the interval (wall second mod I), largest first."""
    h = [0] * I
    for t, v in per_second(sinks, a, b, key).items():
        h[t % I] += v
    total = sum(h) or 1
    return sorted((100.0 * v / total for v in h), reverse=True)


def balance(counts):
    vals = list(counts.values())
    mean = sum(vals) / len(vals) if vals else 0
    return (max(vals) / mean) if mean else 0.0


rows = []


def row(section, what, value):
    rows.append((section, what, value))


def main():
    started = time.time()
    load0 = os.getloadavg()
    start_zk()
    transfer = [Sink(f"t{i + 1}", NS + "/transfer") for i in range(NT)]
    heartbeat = [Sink(f"h{i + 1}", NS + "/heartbeat") for i in range(NH)]
    log(f"ZooKeeper {ZK}, {NT} transfer and {NH} heartbeat instances; starting {N} agents")

    agents = []
    for i in range(N):
        ip = f"127.1.{i // 250}.{i % 250 + 1}"
        adir = os.path.join(TMP, "agents", str(i))
        os.makedirs(adir + "/log", exist_ok=True)
        with open(adir + "/cfg.json", "w") as f:
            json.dump(agent_config(i, ip, adir), f)
        agents.append({"ip": ip, "dir": adir})
    t0 = time.time()
    for a in agents:
        a["p"] = subprocess.Popen([AGENT, "-c", a["dir"] + "/cfg.json"], cwd=a["dir"],
                                  stdout=open(a["dir"] + "/out", "w"), stderr=open(a["dir"] + "/err", "w"))
        procs.append((a["ip"], a["p"]))
    launch = time.time() - t0
    log(f"{N} agents launched in {launch:.1f} s")

    def alive_check(stage):
        for a in agents:
            if a["p"].poll() is not None and not a.get("reported"):
                a["reported"] = True
                crashes.append(f"agent {a['ip']} exited with {a['p'].returncode} during {stage}")
        for name, p in procs:
            if name[0] in "th" and p.poll() is not None:
                crashes.append(f"sink {name} exited with {p.returncode} during {stage}")

    # ---- steady window after the simultaneous start
    time.sleep(3 * I)
    alive_check("start")
    a0 = int(time.time()) + 1
    ticks0 = {a["ip"]: cpu_ticks(a["p"].pid) for a in agents}
    sinkticks0 = {s.name: cpu_ticks(s.p.pid) for s in transfer + heartbeat}
    zkticks0 = cpu_ticks(zk_proc.pid)
    a1 = a0 + STEADY
    while time.time() < a1 + 1:
        time.sleep(0.2)
    ticks1 = {a["ip"]: cpu_ticks(a["p"].pid) for a in agents}
    sinkticks1 = {s.name: cpu_ticks(s.p.pid) for s in transfer + heartbeat}
    zkticks1 = cpu_ticks(zk_proc.pid)
    mem = [rollup(a["p"].pid) for a in agents]
    alive_check("steady window")
    span = a1 - a0
    hz = os.sysconf("SC_CLK_TCK")
    calls = window(transfer, a0, a1, "update")
    samples = window(transfer, a0, a1, "samples")
    alive = window(heartbeat, a0, a1, "alive")
    row("steady", "window", f"{span} s ({span / I:g} intervals), from {3 * I} s after the start")
    for s in transfer:
        row("steady", f"transfer {s.name}", f"{calls[s.name] / span:.2f} calls/s, {samples[s.name] / span:.0f} samples/s")
    row("steady", "transfer balance (max/mean calls)", f"{balance(calls):.2f}")
    for s in heartbeat:
        row("steady", f"heartbeat {s.name}", f"{alive[s.name] / span:.2f} calls/s")
    row("steady", "heartbeat balance (max/mean)", f"{balance(alive):.2f}")
    row("steady", "platform total",
        f"{sum(calls.values()) / span:.1f} transfer calls/s, {sum(samples.values()) / span:.0f} samples/s, "
        f"{sum(alive.values()) / span:.1f} heartbeats/s for {N} agents")
    sink_cpu = {n: (sinkticks1[n] - sinkticks0[n]) / hz / span * 1000 for n in sinkticks0}
    row("steady", "platform CPU", f"transfer sinks {sum(v for k, v in sink_cpu.items() if k[0] == 't'):.0f} ms/s, "
        f"heartbeat sinks {sum(v for k, v in sink_cpu.items() if k[0] == 'h'):.0f} ms/s, "
        f"ZooKeeper {(zkticks1 - zkticks0) / hz / span * 1000:.0f} ms/s")
    row("start", "agents launched within", f"{launch:.1f} s")
    if not PRODUCTION:
        hu = phase_histogram(transfer, a0, a1, "update")
        hb = phase_histogram(heartbeat, a0, a1, "alive")
        row("start", "transfer sends by second of the interval", " ".join(f"{v:.0f}%" for v in hu))
        row("start", "heartbeats by second of the interval", " ".join(f"{v:.0f}%" for v in hb))
    # How lumpy the steady load is by itself: the peak a recovery is measured against.
    ss = per_second(transfer, a0, a1, "samples")
    steady_peak5 = max((sum(ss.get(t + k, 0) for k in range(5)) / 5 for t in range(a0, a1 - 4)), default=0)
    steady_mean = sum(samples.values()) / span

    cpu_ms = sorted((ticks1[k] - ticks0[k]) / hz / span * 1000 for k in ticks0 if ticks0[k] is not None and ticks1[k] is not None)
    if cpu_ms:
        row("agent", "CPU per agent (ms/s): median, max", f"{cpu_ms[len(cpu_ms) // 2]:.1f}, {cpu_ms[-1]:.1f}")
    mem = [m for m in mem if m]
    if mem:
        def med(k):
            v = sorted(m.get(k, 0) for m in mem)
            return v[len(v) // 2]
        row("agent", "RSS per agent, median (KiB)",
            f"{med('Rss')} (shared clean {med('Shared_Clean')}, private clean {med('Private_Clean')}, "
            f"private dirty {med('Private_Dirty')}), PSS {med('Pss')}")
        row("agent", "RSS per agent, max (KiB)", f"{max(m.get('Rss', 0) for m in mem)}")
        row("agent", "threads per agent, median", f"{med('Threads')}")

    if PRODUCTION:
        # The shipped intervals: only the outage follows, the steady window gives the rates.
        removed, live = None, list(transfer)
        steady_samples = sum(samples.values()) / span
        steady_calls = sum(calls.values()) / span
    else:
        # ---- a removal and an addition
        removed = transfer[0]
        added = Sink(f"t{NT + 1}", NS + "/transfer")
        zk_delete(removed.node)
        r = int(time.time())
        log(f"removed {removed.name} from ZooKeeper (it keeps answering), added {added.name}")
        transfer.append(added)
        follow = 18 * I
        time.sleep(follow)
        alive_check("following")
        secs = removed.seconds()
        after = sorted(t for t, d in secs.items() if t >= r and d.get("update", 0) > 0)
        last = (after[-1] - r) if after else 0
        late = sum(d.get("update", 0) for t, d in secs.items() if t >= r + 60)
        row("follow", f"removed {removed.name}: last call after the removal", f"{last} s ({late} calls after 60 s)")
        live = [s for s in transfer if s is not removed]
        reached = None
        for k in range(0, follow - 3 * I + 1, I):
            c = window(live, r + k, r + k + 3 * I, "update")
            if reached is None and min(c.values()) > 0 and balance(c) <= 1.5:
                reached = k + 3 * I
        end_calls = window(live, r + follow - 3 * I, r + follow, "update")
        row("follow", f"added {added.name}: share of calls, last {3 * I} s",
            " ".join(f"{n} {v}" for n, v in end_calls.items()) + f" (max/mean {balance(end_calls):.2f})")
        row("follow", f"calls within 1.5x of the mean, first {3 * I}-s window that is",
            f"ending {reached} s after the addition ({reached * 60 // I} s at 60-s intervals)" if reached
            else f"none within {follow} s")
        pre = window(live, r + follow - 6 * I, r + follow, "samples")
        steady_samples = sum(pre.values()) / (6 * I)
        steady_calls = sum(window(live, r + follow - 6 * I, r + follow, "update").values()) / (6 * I)

        # ---- ZooKeeper restart
        before = zk_watches()
        stop_zk()
        z = int(time.time())
        log(f"ZooKeeper stopped for {ZK_DOWN} s")
        time.sleep(ZK_DOWN)
        start_zk()
        time.sleep(3 * I)
        after_w = zk_watches()
        alive_check("ZooKeeper restart")
        hb_down = sum(per_second(heartbeat, z, z + ZK_DOWN, "alive").values()) / max(ZK_DOWN, 1)
        row("zk", f"watches before/after a {ZK_DOWN}-s restart (mntr zk_watch_count)",
            f"{before['watch_count']} / {after_w['watch_count']} (sessions {before['connections']} / {after_w['connections']}; "
            f"wchs, data watches only: {before['wchs']} / {after_w['wchs']})")
        row("zk", "heartbeats/s while ZooKeeper was down", f"{hb_down:.1f}")

    # ---- outage of every transfer instance
    for s in live:
        s.mode("fail")
    o = int(time.time())
    log(f"every transfer instance fails for {OUTAGE} s")
    time.sleep(OUTAGE)
    for s in live:
        s.mode("ok")
    rec = int(time.time())
    backlog = sorted(spool_lines(a["dir"]) for a in agents)
    drained = None
    emptied = {}  # agent index -> seconds after the recovery its spool was first seen empty
    while time.time() - rec < DRAIN_MAX:
        for k, a in enumerate(agents):
            if k not in emptied and not spool_files(a["dir"]):
                emptied[k] = time.time() - rec
        if len(emptied) == len(agents) and all(not spool_files(a["dir"]) for a in agents):
            drained = time.time() - rec
            break
        time.sleep(1)
    time.sleep(60 if PRODUCTION else 2 * I)
    end = int(time.time()) - 1
    alive_check("outage")
    ps = per_second(live, rec, end, "samples")
    pc = per_second(live, rec, end, "update")
    peak5 = max((sum(ps.get(t + k, 0) for k in range(5)) / 5 for t in range(rec, end - 4)), default=0)
    peakc5 = max((sum(pc.get(t + k, 0) for k in range(5)) / 5 for t in range(rec, end - 4)), default=0)
    arrived = sum(window(transfer, o, end + 1, "samples").values())
    dup = sum(window(transfer, o, end + 1, "dup").values())
    row("outage", f"every transfer instance failing for {OUTAGE} s",
        "shipped intervals" if PRODUCTION else f"{OUTAGE * 60 // I} s at 60-s intervals")
    row("outage", "recovery peak (5-s mean) / steady",
        f"{peak5:.0f} / {steady_samples:.0f} samples/s ({peak5 / steady_samples if steady_samples else 0:.1f}x), "
        f"{peakc5:.1f} / {steady_calls:.1f} calls/s ({peakc5 / steady_calls if steady_calls else 0:.1f}x)")
    row("outage", "steady load's own peak (5-s mean) / steady",
        f"{steady_peak5:.0f} / {steady_mean:.0f} samples/s ({steady_peak5 / steady_mean if steady_mean else 0:.1f}x)")
    block = 60 if PRODUCTION else I
    series = [sum(ps.get(t, 0) for t in range(b, b + block)) / block / steady_samples if steady_samples else 0
              for b in range(rec, end - block + 1, block)]
    row("outage", f"samples/s after the recovery, by {block} s (x steady)", " ".join(f"{v:.1f}" for v in series))
    row("outage", "every spool empty after", f"{drained:.0f} s" if drained is not None else f"not within {DRAIN_MAX} s")
    m, p90, mx = quantiles(list(emptied.values()))
    row("outage", "an agent's spool empty after (median, 90 %, last)",
        f"{m:.0f}, {p90:.0f}, {mx:.0f} s ({len(emptied)} of {len(agents)} agents)")
    m, p90, mx = quantiles(backlog)
    row("outage", "an agent's spooled samples at the recovery (median, 90 %, most)", f"{m}, {p90}, {mx}")
    row("outage", "duplicates among samples arrived since the outage", f"{dup} of {arrived} ({100.0 * dup / arrived if arrived else 0:.2f} %)")

    # ---- stop, then loss from the load series
    for a in agents:
        if a["p"].poll() is None:
            a["p"].send_signal(signal.SIGTERM)
    deadline = time.time() + 90
    for a in agents:
        try:
            rc = a["p"].wait(max(1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            a["p"].kill()
            rc = a["p"].wait()
            crashes.append(f"agent {a['ip']} did not stop within 90 s")
        if rc != 0 and not a.get("reported"):
            crashes.append(f"agent {a['ip']} exited with {rc}")
    for s in transfer + heartbeat:
        s.p.send_signal(signal.SIGTERM)
        s.p.wait(30)
    stamps = {}
    for s in transfer:
        for line in open(s.count):
            if line.startswith("track "):
                _, ep, ts = line.split(" ", 2)
                stamps.setdefault(ep, set()).update(int(t) for t in ts.strip().split(",") if t)
    lost = 0
    for ep, ts in stamps.items():
        ts = sorted(ts)
        for x, y in zip(ts, ts[1:]):
            if y - x > 1.5 * I:
                lost += round((y - x) / I) - 1
    missing = N - len(stamps)
    row("loss", f"{TRACK} samples missing (gaps in each agent's series)", f"{lost} ({len(stamps)} agents seen)")
    if missing > 0:
        row("loss", "agents never seen", str(missing))
    stop_zk()
    load1 = os.getloadavg()
    took = time.time() - started

    print(f"fleet: {N} agents, interval {I} s, {NT}+1 transfer and {NH} heartbeat instances, "
          f"{os.cpu_count()} CPUs, load average {load0[0]:.1f} at the start and {load1[0]:.1f} at the end, "
          f"{took / 60:.1f} min, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    width = max(len(w) for _, w, _ in rows)
    for sec, what, val in rows:
        print(f"fleet  {sec:<7} {what:<{width}}  {val}")
    for c in crashes:
        print(f"fleet  CRASH   {c}")
    if crashes or lost or missing > 0:
        return 1
    return 0


if __name__ == "__main__":
    rc = 1
    try:
        rc = main()
    finally:
        for name, p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if zk_proc and zk_proc.poll() is None:
            zk_proc.kill()
            zk_proc.wait()
        if os.environ.get("FLEET_KEEP"):
            print(f"fleet: kept {TMP}", file=sys.stderr)
        else:
            shutil.rmtree(TMP, ignore_errors=True)
    sys.exit(rc)
