#!/usr/bin/env bash
# Soak: the agent runs for an hour (SOAK_SECONDS) against a real ZooKeeper, the sink as its transfer
# service and a heartbeat service of its own (bench/soak/heartbeat.cpp), all on loopback, under a
# steady mix of load:
#   pushes     bench/soak/push.py: SOAK_PUSH_RATE samples/s to /api/update, each numbered, a refused
#              request sent again until the agent confirms it
#   reloads    SIGHUP every SOAK_RELOAD_EVERY seconds
#   policy     every SOAK_POLICY_EVERY seconds the heartbeat service answers another plugin set: a
#              sequence plugin that always runs (its samples are counted) and two that come and go,
#              served over HTTP on loopback with their digests
#   outage     the sink stopped at SOAK_OUTAGE_AT for SOAK_OUTAGE_SECONDS, then started again on the
#              same address: batches go to the spool and are resent
#   log        log.logsize 1 MiB with a DEBUG log, so that the agent rotates its log during the run
# Every minute one line: elapsed, RSS, PSS (smaps_rollup), descriptors, threads, spool files, log
# files, plugins applied. At the end, once the spool has drained (at most SOAK_DRAIN seconds), the
# verdict: RSS drift over the minutes from SOAK_WARMUP on (max - min, KiB; the goal is 1 MiB at
# most), descriptors and threads at SOAK_WARMUP and at the end, and samples sent vs. arrived: every
# confirmed push, every sequence-plugin sample, every line that was in the spool.
# It asserts no timing: it exits 1 only when the agent died or a sample was lost.
#
# Slow (an hour by default), so it only runs with SOAK=1; scripts/bench passes the build dir:
#   SOAK=1 bash bench/soak.sh build-rel
#   SOAK=1 SOAK_SECONDS=900 SOAK_WARMUP=300 bash bench/soak.sh build-rel     (15 minutes)
# SOAK_KEEP=1 keeps the scratch directory (log, spool copies, the sink's record).
# The heartbeat service is built with the benchmarks (AGENT_BENCH=ON); when BUILD lacks it the
# script turns AGENT_BENCH on in BUILD and builds that one target.
set -uo pipefail
if [ "${SOAK:-0}" != 1 ]; then
  echo "soak: skipped (set SOAK=1 to run; SOAK_SECONDS, default 3600, plus the drain)"
  exit 0
fi
BUILD=$(cd "${1:?usage: soak.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${SOAK_SECONDS:-3600}
WARMUP=${SOAK_WARMUP:-600}
PUSH_RATE=${SOAK_PUSH_RATE:-200}
PUSH_BATCH=${SOAK_PUSH_BATCH:-50}
RELOAD_EVERY=${SOAK_RELOAD_EVERY:-180}
POLICY_EVERY=${SOAK_POLICY_EVERY:-240}
OUTAGE_AT=${SOAK_OUTAGE_AT:-$((DURATION / 3))}
OUTAGE_SECONDS=${SOAK_OUTAGE_SECONDS:-180}
DRAIN=${SOAK_DRAIN:-900}
LOGLEVEL=${SOAK_LOGLEVEL:-DEBUG}
AGENT=$BUILD/agent
SINK=$BUILD/sink
HEARTBEAT=$BUILD/bench/soak/soak_heartbeat
BENCH=soak
[ -x "$AGENT" ] && [ -x "$SINK" ] || { echo "soak: $AGENT and $SINK must be built" >&2; exit 1; }
if [ ! -x "$HEARTBEAT" ]; then
  echo "soak: building the heartbeat service (AGENT_BENCH=ON in $BUILD)"
  { cmake -S "$SRC" -B "$BUILD" -DAGENT_BENCH=ON >/dev/null && cmake --build "$BUILD" -j 2 --target soak_heartbeat >/dev/null; } ||
    { echo "soak: could not build soak_heartbeat" >&2; exit 1; }
fi

# shellcheck source=bench/lib.sh
source "$SRC/bench/lib.sh"
trap cleanup EXIT
# Alive: the process exists and is no zombie (the agent is this script's child, reaped only at the end).
alive() { local s; s=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null); [ -n "$s" ] && [ "$s" != Z ]; }
TMP=$(mktemp -d /tmp/agent-soak.XXXXXX)
HOME_DIR=$TMP/agent
SPOOL=$HOME_DIR/data/spool
LOGDIR=$HOME_DIR/log
SNAP=$TMP/spool-copies
mkdir -p "$SNAP" "$TMP/scripts"

# ---- plugins: scripts served over HTTP, and the heartbeat service that publishes them
SEQ_METRIC=soak.plugin.seq
cat >"$TMP/scripts/soak_seq.sh" <<SH
#!/bin/sh
# Prints the next number of a counter and notes when it printed it.
n=\$(( \$(cat "$TMP/plugin.seq" 2>/dev/null || echo 0) + 1 ))
echo "\$n" >"$TMP/plugin.seq"
echo "\$n \$(date +%s)" >>"$TMP/plugin.seq.log"
echo "[{\"Value\": \$n, \"Tags\": \"soak=seq\"}]"
SH
for p in a b; do
  printf '#!/bin/sh\necho '"'"'[{"Value": 1, "Tags": "soak=%s"}]'"'"'\n' "$p" >"$TMP/scripts/soak_$p.sh"
done
md5() { md5sum "$TMP/scripts/$1" | cut -d' ' -f1; }
item() { # id script metric frequency
  printf '{"Id": %d, "Frequency": %d, "ScriptName": "%s", "ScriptMD5": "%s", "MetricName": "%s", "ReportType": 0, "ScriptTimeout": 10}' \
    "$1" "$4" "$2" "$(md5 "$2")" "$3"
}
SEQ_ITEM=$(item 1 soak_seq.sh "$SEQ_METRIC" 5)
A_ITEM=$(item 2 soak_a.sh soak.plugin.a 10)
B_ITEM=$(item 3 soak_b.sh soak.plugin.b 10)
# The sets the heartbeat service answers in turn: one plugin added, one removed, at every change.
PHASES=("$SEQ_ITEM, $A_ITEM" "$SEQ_ITEM, $A_ITEM, $B_ITEM" "$SEQ_ITEM, $B_ITEM" "$SEQ_ITEM")
PHASE=0
write_policy() {
  printf '{"Items": [%s]}\n' "${PHASES[$PHASE]}" >"$TMP/policy.json.new" && mv "$TMP/policy.json.new" "$TMP/policy.json"
}

start_zk
SCRIPT_PORT=$(free_port)
python3 -m http.server "$SCRIPT_PORT" --bind 127.0.0.1 --directory "$TMP/scripts" >"$TMP/scripts.log" 2>&1 &
PIDS+=($!)
write_policy
"$HEARTBEAT" --policy "$TMP/policy.json" --zk "$ZK" --node /platform/heartbeat >"$TMP/heartbeat.out" 2>"$TMP/heartbeat.err" &
HB_PID=$!
PIDS+=($HB_PID)
start_sink ""
[ -n "$SINK_ADDR" ] || exit 1
for _ in $(seq 1 50); do grep -q registered "$TMP/heartbeat.err" && break; sleep 0.1; done

AGENT_CFG_PERL='
    $c->{heartbeat}{enabled} = JSON::PP::true;
    $c->{heartbeat}{interval} = 20;
    $c->{heartbeat}{alive_interval} = 20;
    $c->{plugin}{dir} = "'"$HOME_DIR/plugin/"'";
    $c->{plugin}{wget} = "http://127.0.0.1:'"$SCRIPT_PORT"'/";
    $c->{transfer}{interval} = 10;
    $c->{interval}{$_} = 10 for qw(cpu net mem load diskio agent);
    $c->{log}{logsize} = 1;
    $c->{log}{logtotalsize} = 4;
    $c->{log}{loglevel} = "'"$LOGLEVEL"'";
    $c->{log}{logretention} = 3600;
    $c->{resend}{splittime} = 30;'
start_agent
alive "$AGENT_PID" || { echo "soak: the agent did not start"; tail -5 "$HOME_DIR/stderr"; exit 1; }
LOGPREFIX=$(perl -MJSON::PP -0777 -ne 'print JSON::PP->new->decode($_)->{log}{logprefix}' "$HOME_DIR/etc/cfg.json")

python3 "$SRC/bench/soak/push.py" "$AGENT_HTTP_PORT" "$PUSH_RATE" "$PUSH_BATCH" "$TMP/pushed" >"$TMP/push.out" 2>&1 &
PUSH_PID=$!
PIDS+=($PUSH_PID)

# ---- readings
count() { local n=0 f; for f in "$@"; do [ -e "$f" ] && n=$((n + 1)); done; echo $n; }
pss_kb() { awk '$1=="Pss:" {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
plugins_applied() { curl -s --max-time 2 "http://127.0.0.1:$AGENT_HTTP_PORT/api/policy" | grep -o '"id":' | wc -l; }
# The spool files as they grow: the last copy of each holds every line it ever had, as a file is
# only appended to until it is resent and deleted.
copy_spool() {
  local f b
  for f in "$SPOOL"/*; do
    [ -f "$f" ] || continue
    b=$(basename "$f")
    [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -gt "$(stat -c %s "$SNAP/$b" 2>/dev/null || echo 0)" ] &&
      cp "$f" "$SNAP/$b" 2>/dev/null
  done
}
declare -A RSS_AT=() FDS_AT=() THR_AT=()
minute_line() {
  local t=$1 rss pss fds thr
  rss=$(status_kb "$AGENT_PID" VmRSS); pss=$(pss_kb "$AGENT_PID")
  fds=$(ls "/proc/$AGENT_PID/fd" 2>/dev/null | wc -l); thr=$(status_kb "$AGENT_PID" Threads)
  RSS_AT[$t]=$rss; FDS_AT[$t]=$fds; THR_AT[$t]=$thr
  printf 'soak: t=%5ds  rss=%6d KiB  pss=%6d KiB  fds=%3d  threads=%3d  spool=%3d  logs=%2d  plugins=%d%s\n' \
    "$t" "$rss" "$pss" "$fds" "$thr" "$(count "$SPOOL"/*)" "$(count "$LOGDIR/$LOGPREFIX"*)" "$(plugins_applied)" "$2"
}

echo "soak: ${DURATION}s; pushes ${PUSH_RATE}/s, reload every ${RELOAD_EVERY}s, policy change every ${POLICY_EVERY}s," \
  "outage at ${OUTAGE_AT}s for ${OUTAGE_SECONDS}s, drift measured from ${WARMUP}s; work dir $TMP"
DIED=""
RELOADS=0
OUT_START=0; OUT_END=0
SECONDS=0
next_minute=0; next_reload=$RELOAD_EVERY; next_policy=$POLICY_EVERY; note=""
while [ "$SECONDS" -le "$DURATION" ]; do
  t=$SECONDS
  if ! alive "$AGENT_PID"; then DIED="at ${t}s"; break; fi
  copy_spool
  if [ "$t" -ge "$OUTAGE_AT" ] && [ "$OUT_START" = 0 ]; then
    kill -TERM "$SINK_PID"; wait "$SINK_PID" 2>/dev/null; forget_pid "$SINK_PID"
    OUT_START=$(date +%s); note+=" (sink stopped)"
  fi
  if [ "$OUT_START" != 0 ] && [ "$OUT_END" = 0 ] && [ "$t" -ge $((OUTAGE_AT + OUTAGE_SECONDS)) ]; then
    start_sink "" "$SINK_ADDR"
    [ -n "$SINK_ADDR" ] || { echo "soak: the sink did not start again"; break; }
    OUT_END=$(date +%s); note+=" (sink started)"
  fi
  if [ "$t" -ge "$next_reload" ]; then
    kill -HUP "$AGENT_PID"; RELOADS=$((RELOADS + 1)); next_reload=$((next_reload + RELOAD_EVERY)); note+=" (reload)"
  fi
  if [ "$t" -ge "$next_policy" ]; then
    PHASE=$(( (PHASE + 1) % ${#PHASES[@]} )); write_policy; next_policy=$((next_policy + POLICY_EVERY))
    note+=" (policy set $PHASE)"
  fi
  if [ "$t" -ge "$next_minute" ]; then
    minute_line "$next_minute" "$note"; note=""; next_minute=$((next_minute + 60))
  fi
  sleep 1
done
LAST=$((next_minute - 60))

# ---- the end: pushes stop, then the spool drains
kill -TERM "$PUSH_PID" 2>/dev/null; wait "$PUSH_PID" 2>/dev/null; forget_pid "$PUSH_PID"
sed 's/^/soak: /' "$TMP/push.out"
CUT=$(date +%s)
drained=""
if [ -z "$DIED" ]; then
  # A sample taken before the cut is in the sink or the spool once a batch period and a little
  # more have passed; the spool then has to empty.
  for i in $(seq 1 "$DRAIN"); do
    alive "$AGENT_PID" || { DIED="during the drain"; break; }
    copy_spool
    if [ "$i" -ge 20 ] && [ "$(count "$SPOOL"/*)" = 0 ]; then drained=$i; break; fi
    sleep 1
  done
fi
[ "$OUT_END" = 0 ] && OUT_END=$(date +%s)
echo "soak: $RELOADS reloads, $(grep -c 'reload config' "$LOGDIR/$LOGPREFIX"* 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}') reload lines in the log files kept;" \
  "policy pulls and heartbeats at the end of the heartbeat service below"
if [ -n "$drained" ]; then echo "soak: spool empty ${drained}s after the end"
elif [ -z "$DIED" ]; then echo "soak: spool still holds $(count "$SPOOL"/*) files ${DRAIN}s after the end"; fi

# ---- verdict
awk -v w="$WARMUP" -v last="$LAST" '
  { t[$1] = $2 }
  END {
    min = -1; max = 0; n = 0
    for (k in t) if (k + 0 >= w + 0) { n++; if (min < 0 || t[k] < min) min = t[k]; if (t[k] > max) max = t[k] }
    if (n == 0) { print "soak: no minute at or after " w "s: no RSS drift"; exit }
    printf "soak: RSS drift over the %d minutes from %ds to %ds: %d KiB (min %d, max %d KiB; goal <= 1024 KiB)\n", n, w, last, max - min, min, max
  }' < <(for k in "${!RSS_AT[@]}"; do echo "$k ${RSS_AT[$k]}"; done)
W=$(( (WARMUP + 59) / 60 * 60 ))
echo "soak: descriptors at ${W}s ${FDS_AT[$W]:-?}, at ${LAST}s ${FDS_AT[$LAST]:-?}; threads at ${W}s ${THR_AT[$W]:-?}, at ${LAST}s ${THR_AT[$LAST]:-?}"
python3 "$SRC/bench/soak/check.py" "$TMP/sink.out" "$TMP/pushed" "$TMP/plugin.seq.log" "$SEQ_METRIC" "$SNAP" \
  "$CUT" "$OUT_START" "$OUT_END"
lost=$?

status=0
if [ -n "$DIED" ]; then
  echo "soak: FAIL: the agent died $DIED"; tail -20 "$HOME_DIR/stderr" | sed 's/^/soak: stderr: /'
  status=1
else
  kill -TERM "$AGENT_PID"; wait "$AGENT_PID"; rc=$?; forget_pid "$AGENT_PID"
  echo "soak: the agent ran to the end and stopped with status $rc"
  [ "$rc" = 0 ] || status=1
fi
kill -TERM "$HB_PID"; wait "$HB_PID" 2>/dev/null; forget_pid "$HB_PID"
tail -1 "$TMP/heartbeat.err" | sed 's/^soak_heartbeat/soak: heartbeat service/'
[ "$lost" = 0 ] || { echo "soak: FAIL: samples were lost"; status=1; }
[ "$status" = 0 ] && echo "soak: ok"
if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: kept $TMP"; TMP=""; fi
exit $status
