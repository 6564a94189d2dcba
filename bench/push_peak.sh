#!/usr/bin/env bash
# Peak memory of the agent under concurrent large pushes: PUSH_CLIENTS (16) clients each POST one body
# of PUSH_MIB (8) MiB of small numeric samples to /api/update at once (bench/push_peak.py), while
# /api/version is asked every 50 ms. The agent runs the example configuration with its transfer
# address on the sink, everything on loopback. Prints the agent's peak (VmHWM) and resident memory
# before and after, with the smaps_rollup split, and the answers. A figure, never a pass or fail.
# Usage: bash bench/push_peak.sh BUILD_DIR        (scripts/bench runs it)
set -uo pipefail
BUILD=$(cd "${1:?usage: push_peak.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
CLIENTS=${PUSH_CLIENTS:-16}
MIB=${PUSH_MIB:-8}
AGENT=$BUILD/agent
SINK=$BUILD/sink
[ -x "$AGENT" ] && [ -x "$SINK" ] || { echo "push_peak: $AGENT or $SINK not built"; exit 0; }
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status_kb() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
split() {
  awk '/^(Rss|Pss|Shared_Clean|Private_Clean|Private_Dirty):/ {printf "%s %.1f MiB  ", $1, $2/1024} END {print ""}' \
    "/proc/$1/smaps_rollup"
}

"$SINK" --listen 127.0.0.1:0 --port-file "$TMP/sink.port" >"$TMP/sink.out" 2>"$TMP/sink.err" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$TMP/sink.port" ] && break; sleep 0.1; done
[ -s "$TMP/sink.port" ] || { echo "push_peak: the sink did not start"; cat "$TMP/sink.err"; exit 1; }
SINK_ADDR="127.0.0.1:$(tr -d '\n' <"$TMP/sink.port")"

home=$TMP/agent
mkdir -p "$home/etc"
PORT=$(free_port)
perl -MJSON::PP -0777 -pe '
  my $c = JSON::PP->new->decode($_);
  $c->{ip} = "127.0.0.2";
  $c->{zk} = "127.0.0.1:1";
  $c->{transfer}{addr} = "'"$SINK_ADDR"'";
  $c->{http}{listen_port} = '"$PORT"'+0;
  $c->{log}{logdir} = "log";
  $_ = JSON::PP->new->canonical->pretty->encode($c);
' "$SRC/etc/cfg.json" >"$home/etc/cfg.json"
(cd "$home" && exec "$AGENT" -c "$home/etc/cfg.json" >"$home/stdout" 2>"$home/stderr") &
AGENT_PID=$!
PIDS+=($AGENT_PID)
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/version" && break
  sleep 0.1
done
sleep 5
echo "push_peak: before: VmHWM $(mib "$(status_kb $AGENT_PID VmHWM)") MiB; $(split $AGENT_PID)"
python3 "$SRC/bench/push_peak.py" "$PORT" "$CLIENTS" "$MIB"
kill -0 "$AGENT_PID" 2>/dev/null || { echo "push_peak: the agent died"; tail -5 "$home/stderr"; exit 1; }
echo "push_peak: after:  VmHWM $(mib "$(status_kb $AGENT_PID VmHWM)") MiB (goal: under 150); $(split $AGENT_PID)"
echo "push_peak: the sink received $(grep -c . "$TMP/sink.out" 2>/dev/null || echo 0) lines"
