#!/usr/bin/env bash
# A fleet of agents against one platform on loopback, and what it costs the platform.
#   bash bench/fleet.sh [N [BUILD_DIR]]     N agents (300), an optimised tree (build-bench)
# Starts a real ZooKeeper, 3 transfer and 2 heartbeat instances (the sink counting what arrives,
# keeping no request) and N agents with addresses 127.1.x.y, every interval FLEET_INTERVAL (10 s).
# Phases: a steady window after a simultaneous start; a transfer instance removed from ZooKeeper
# while it answers and one added; ZooKeeper stopped for FLEET_ZK_DOWN (3 intervals) and restarted;
# every transfer instance failing for FLEET_OUTAGE (5 intervals) and the drain after; the stop.
# Takes about 8 minutes at the default interval (7.7 for 300 agents on 15 CPUs), longer when the
# spools drain slowly. Prints one table; exits 1 only
# on a crash or a lost sample. FLEET_KEEP=1 keeps the scratch directory (its path is printed).
# FLEET_PRODUCTION=1 keeps the shipped configuration (etc/cfg.json: 60-s intervals, 5-s batch timer,
# 300-s spool files) and runs only a steady window, a 5-minute outage of every transfer instance
# (FLEET_OUTAGE) and the drain: the time to empty every spool, peak/steady, duplicates and loss
# (about 20 minutes for 300 agents).
# Each agent opens about 40 descriptors and runs about 20 threads: for 300 agents the script
# raises the open-file limit and needs a few thousand threads from the system.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-300}
BUILD=$(cd "${2:-$SRC/build-bench}" && pwd) || exit 1
for b in agent sink; do [ -x "$BUILD/$b" ] || { echo "fleet: $BUILD/$b not built" >&2; exit 1; }; done
ulimit -n 65536 2>/dev/null || true
exec python3 "$SRC/bench/fleet.py" "$N" "$BUILD"
