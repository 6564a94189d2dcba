#!/usr/bin/env bash
# Idle connections to the agent's loopback listener: the built agent (example configuration, a real
# ZooKeeper and the sink on loopback, heartbeats every HEARTBEAT seconds) before, while and after
# CONNECTIONS idle connections are held (by several local users, PER_USER each, within a user's
# share; the agent closes an idle one after a few seconds and the holder opens it again). Prints the
# agent's resident memory with its smaps_rollup split, per connection, its threads by name and
# descriptors, root's GET /api/version latency (p50 and max of 20 tries), and the intervals between
# heartbeats at the sink. Prints figures, asserts nothing. Needs root (the holder takes the users'
# identities to make their sockets).
#   bash bench/connections.sh BUILD_DIR          (an optimised tree: build-rel)
# Knobs (environment): CONNECTIONS (10000), PER_USER (50), HOLD_SECONDS (40), HEARTBEAT (2).
set -uo pipefail
BUILD=$(cd "${1:?usage: connections.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
CONNECTIONS=${CONNECTIONS:-10000}
PER_USER=${PER_USER:-50}
HOLD=${HOLD_SECONDS:-40}
HEARTBEAT=${HEARTBEAT:-2}
AGENT=$BUILD/agent
SINK=$BUILD/sink
[ -x "$AGENT" ] || { echo "connections: $AGENT not built" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "connections: needs root" >&2; exit 1; }
BENCH=connections
# shellcheck source=bench/lib.sh
source "$SRC/bench/lib.sh"
TMP=$(mktemp -d /tmp/agent-connections.XXXXXX)
trap cleanup EXIT
echo stamp >"$TMP/sink.control"
SINK_ARGS="--control $TMP/sink.control"
AGENT_CFG_PERL="\$c->{heartbeat}{alive_interval} = $HEARTBEAT;"
start_zk; start_sink; start_agent
P=$AGENT_PID
PORT=$AGENT_HTTP_PORT
echo "connections: $(nproc) CPUs, $(uname -m), agent $AGENT, port $PORT"

# KiB of Rss and its split.
memory() {
  awk '/^(Rss|Shared_Clean|Private_Clean|Private_Dirty):/ {printf "%s %.2f MiB  ", $1, $2/1024}' "/proc/$P/smaps_rollup"
}
rss_kb() { awk '$1=="Rss:" {print $2}' "/proc/$P/smaps_rollup"; }
dirty_kb() { awk '$1=="Private_Dirty:" {print $2}' "/proc/$P/smaps_rollup"; }
threads() {
  echo "$(awk '$1=="Threads:" {print $2}' "/proc/$P/status"): $(cat /proc/"$P"/task/*/comm 2>/dev/null |
    sort | uniq -c | awk '{printf "%s x%d, ", $2, $1}' | sed 's/, $//')"
}
sockets() { find "/proc/$P/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
latency() {
  local i
  for i in $(seq 1 20); do
    curl -s -o /dev/null -m 10 -w '%{time_total}\n' "http://127.0.0.1:$PORT/api/version" || echo 10
  done | sort -n | awk '{ t[NR] = $1 * 1000 } END { printf "p50 %.1f ms, max %.1f ms (20 tries)", t[int((NR + 1) / 2)], t[NR] }'
}
report() {
  echo "connections: $1: sockets $(sockets), memory: $(memory)"
  echo "connections: $1: threads $(threads)"
}

sleep 10  # the start settles
report before
echo "connections: before: root's /api/version $(latency)"
RSS0=$(rss_kb); DIRTY0=$(dirty_kb)

HOLD_IN=$TMP/hold.in
mkfifo "$HOLD_IN"
python3 "$SRC/bench/hold_connections.py" "$PORT" "$CONNECTIONS" "$PER_USER" 30000 "$((HOLD + 30))" \
  <"$HOLD_IN" >"$TMP/hold.out" 2>"$TMP/hold.err" &
HOLDER=$!
PIDS+=($HOLDER)
exec 9>"$HOLD_IN"  # the holder ends when this closes
for _ in $(seq 1 600); do
  grep -q '^held' "$TMP/hold.out" 2>/dev/null && break
  sleep 0.1
done
echo "connections: holder: $(head -1 "$TMP/hold.out") of $CONNECTIONS, $PER_USER per user"
sleep 1
sleep 2
report "held"
echo "connections: held: root's /api/version $(latency)"
# The most connections held at once over the hold, with the memory at that moment.
MOST=0; MOST_RSS=$RSS0; MOST_DIRTY=$DIRTY0
for _ in $(seq 1 $((HOLD * 4))); do
  s=$(sockets)
  if [ "$s" -gt "$MOST" ]; then MOST=$s; MOST_RSS=$(rss_kb); MOST_DIRTY=$(dirty_kb); fi
  sleep 0.25
done
echo "connections: held: most sockets seen $MOST: Rss +$(( (MOST_RSS - RSS0) / 1024 )) MiB," \
  "Private_Dirty +$(( (MOST_DIRTY - DIRTY0) / 1024 )) MiB over before;" \
  "$(awk -v r=$((MOST_RSS - RSS0)) -v n="$MOST" 'BEGIN { if (n > 0) printf "%.2f KiB of Rss per connection", r / n }')"
report "held, end"
echo "connections: holder's last line: $(tail -1 "$TMP/hold.out")"
exec 9>&-
wait "$HOLDER" 2>/dev/null
forget_pid "$HOLDER"
sleep 8  # idle connections closed, the workers that grew ended
report after
echo "connections: after: root's /api/version $(latency)"

# Intervals between heartbeats at the sink ("received" in ms), over the whole run.
grep -o '"method":"/telvar3.HeartBeater/HeartbeatAlive","received":[0-9]*' "$TMP/sink.out" |
  grep -o '[0-9]*$' | awk -v want="$HEARTBEAT" '
    NR > 1 { d = ($1 - prev) / 1000; n++; sum += d; if (d > most) most = d; if (n == 1 || d < least) least = d }
    { prev = $1 }
    END { if (n) printf "connections: heartbeats: %d intervals, configured %d s: min %.2f s, mean %.2f s, max %.2f s\n", n, want, least, sum / n, most;
          else print "connections: heartbeats: none recorded at the sink" }'
