#!/usr/bin/env bash
# The idle agent's footprint: the built agent with the example configuration (etc/cfg.json) against
# a real ZooKeeper and the sink, all on loopback, left alone for IDLE_SECONDS (default 180); then its
# resident memory (RSS, PSS and the smaps_rollup split), the files mapped with their resident size
# (largest first), and its threads by name.
#   bash bench/idle_footprint.sh BUILD_DIR            (an optimised tree: build-rel, build-bench)
# Knobs (environment): IDLE_SECONDS (180), IDLE_AGENT (another agent binary to measure, e.g. an
# older build, with the same ZooKeeper and sink start-up).
# The start-up pieces (ZooKeeper, the sink, the agent's configuration on loopback) are bench/lib.sh's,
# shared with overhead.sh and soak.sh, so that all of them measure an agent started the same way.
set -uo pipefail
BUILD=$(cd "${1:?usage: idle_footprint.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
IDLE=${IDLE_SECONDS:-180}
AGENT=${IDLE_AGENT:-$BUILD/agent}
SINK=$BUILD/sink
[ -x "$AGENT" ] || { echo "idle_footprint: $AGENT not built" >&2; exit 1; }
BENCH=idle_footprint
# shellcheck source=bench/lib.sh
source "$SRC/bench/lib.sh"
TMP=$(mktemp -d /tmp/agent-idle.XXXXXX)
trap cleanup EXIT
start_zk; start_sink; start_agent
echo "idle_footprint: $AGENT idle for ${IDLE}s"
sleep "$IDLE"
P=$AGENT_PID
kill -0 "$P" 2>/dev/null || { echo "idle_footprint: the agent is not running"; exit 1; }

awk '/^(Rss|Pss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous|Swap):/ {printf "%s %.2f MiB  ", $1, $2/1024} END {print ""}' \
  "/proc/$P/smaps_rollup" | sed 's/^/idle_footprint: memory: /'
echo "idle_footprint: threads $(awk '$1=="Threads:" {print $2}' /proc/$P/status): $(cat /proc/"$P"/task/*/comm 2>/dev/null |
  sort | uniq -c | awk '{printf "%s x%d, ", $2, $1}' | sed 's/, $//')"
# Resident and private-dirty KiB per mapped file ([heap], [stack] and anonymous mappings as one line each).
echo "idle_footprint: resident by mapping (KiB: Rss, Pss, Private_Dirty):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]"); next }
     $1 == "Rss:" { rss[name] += $2 } $1 == "Pss:" { pss[name] += $2 } $1 == "Private_Dirty:" { pd[name] += $2 }
     END { for (k in rss) if (rss[k] > 0) printf "%8d %8d %8d  %s\n", rss[k], pss[k], pd[k], k }' "/proc/$P/smaps" |
  sort -rn | sed 's/^/idle_footprint:   /'
echo "idle_footprint: TLS libraries mapped: $(grep -oE '/[^ ]*lib(ssl|crypto)[^ ]*' /proc/$P/maps | sort -u | tr '\n' ' ')"
