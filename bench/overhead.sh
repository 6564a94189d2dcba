#!/usr/bin/env bash
# Resource overhead of the agent against two peer agents on this machine, over the same window:
# resident memory after warm-up (RSS, PSS and the smaps_rollup split: shared clean, private clean,
# private dirty) and its peak (VmHWM), threads (highest count, and by name), CPU seconds per minute
# including reaped children (user+sys of the process and its waited-for children, /proc/PID/stat
# 14-17), and for the agent the bytes written to its log per minute. Peers, each measured only when
# available:
#   prometheus-node-exporter  scraped once a second on loopback
#   collectd                  1-s interval; cpu, memory, load, df, disk, interface, processes; csv
# The agent runs with its default intervals (60-s groups, 1-s samplers) against a real ZooKeeper
# and the sink, all on loopback.
#
# Slow (minutes), so it only runs with OVERHEAD=1; scripts/bench passes the build dir:
#   OVERHEAD=1 scripts/bench                       or   OVERHEAD=1 bash bench/overhead.sh build-bench
# After each window the agent alone (the peers take no pushes) is measured on its push path:
#   push CPU   wrk, PUSH_CONNECTIONS (2) connections on loopback for PUSH_SECONDS (20) posting bodies
#              of PUSH_SAMPLES (500) samples to /api/update; the agent's CPU from /proc over the run,
#              divided by the samples answered 200 (bodies x samples)
#   push peak  one body of PUSH_MIB (8) MiB alone (bench/push_peak.py); the rise of the agent's peak
#              (VmHWM, reset through clear_refs before) against the body's size
#   flood      bench/flood.py: FLOOD_CLIENTS clients on keep-alive connections posting to
#              /api/update for FLOOD_SECONDS; its peak (VmHWM) and its RSS every 10 s for a minute
#              after the flood, against the idle figure.
# Knobs (environment): OVERHEAD_WINDOW seconds per window (60), OVERHEAD_REPEATS (1),
#   OVERHEAD_WARMUP seconds before the window (180), OVERHEAD_INSTALL=0 to never apt-get the peers,
#   FLOOD_CLIENTS (200), FLOOD_SECONDS (30; 0 for no flood), PUSH_SECONDS (20; 0 for no push CPU),
#   PUSH_CONNECTIONS (2), PUSH_SAMPLES (500), PUSH_MIB (8; 0 for no push peak).
set -uo pipefail
if [ "${OVERHEAD:-0}" != 1 ]; then
  echo "overhead: skipped (set OVERHEAD=1 to run; about (WARMUP+WINDOW)*REPEATS seconds)"
  exit 0
fi
BUILD=$(cd "${1:?usage: overhead.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
WINDOW=${OVERHEAD_WINDOW:-60}
REPEATS=${OVERHEAD_REPEATS:-1}
WARMUP=${OVERHEAD_WARMUP:-180}
FLOOD_CLIENTS=${FLOOD_CLIENTS:-200}
FLOOD_SECONDS=${FLOOD_SECONDS:-30}
PUSH_SECONDS=${PUSH_SECONDS:-20}
PUSH_CONNECTIONS=${PUSH_CONNECTIONS:-2}
PUSH_SAMPLES=${PUSH_SAMPLES:-500}
PUSH_MIB=${PUSH_MIB:-8}
HZ=$(getconf CLK_TCK)
AGENT=$BUILD/agent
SINK=$BUILD/sink
[ -x "$AGENT" ] || { echo "overhead: $AGENT not built" >&2; exit 1; }

# ---- optional peers: install from Debian when missing (never started as services)
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install_peer() {
  local pkg=$1
  have_pkg "$pkg" && return 0
  [ "${OVERHEAD_INSTALL:-1}" = 1 ] || return 1
  echo "overhead: installing $pkg"
  # policy-rc.d 101 keeps the package from starting its own daemon (it would listen beyond loopback).
  local policy=/usr/sbin/policy-rc.d made=""
  if [ ! -e $policy ]; then printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null && $SUDO chmod 755 $policy && made=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1
  local rc=$?
  [ -n "$made" ] && $SUDO rm -f $policy
  [ $rc -eq 0 ] || { echo "overhead: could not install $pkg, skipping it"; return 1; }
}
NODE_EXPORTER=""; COLLECTD=""
install_peer prometheus-node-exporter && NODE_EXPORTER=$(command -v prometheus-node-exporter || echo /usr/bin/prometheus-node-exporter)
install_peer collectd-core && COLLECTD=$(command -v collectd || echo /usr/sbin/collectd)
[ -x "$NODE_EXPORTER" ] || NODE_EXPORTER=""
[ -x "$COLLECTD" ] || COLLECTD=""
WRK=""
[ "$PUSH_SECONDS" != 0 ] && install_peer wrk && WRK=$(command -v wrk)

BENCH=overhead
# shellcheck source=bench/lib.sh
source "$SRC/bench/lib.sh"
trap cleanup EXIT

start_node_exporter() {
  NE_PID=""; [ -n "$NODE_EXPORTER" ] || return
  local port; port=$(free_port)
  "$NODE_EXPORTER" --web.listen-address="127.0.0.1:$port" >"$TMP/ne.log" 2>&1 &
  NE_PID=$!; PIDS+=($NE_PID)
  # The scraper: once a second, like a Prometheus server with a 1-s interval.
  ( while kill -0 "$NE_PID" 2>/dev/null; do
      curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/metrics"; sleep 1
    done ) &
  PIDS+=($!)
}

start_collectd() {
  CD_PID=""; [ -n "$COLLECTD" ] || return
  local d=$TMP/collectd
  mkdir -p "$d/csv"
  cat >"$d/collectd.conf" <<CFG
Hostname "bench"
FQDNLookup false
Interval 1
BaseDir "$d"
PIDFile "$d/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin processes
LoadPlugin csv
<Plugin csv>
  DataDir "$d/csv"
  StoreRates false
</Plugin>
CFG
  "$COLLECTD" -f -C "$d/collectd.conf" >"$d/out.log" 2>&1 &
  CD_PID=$!; PIDS+=($CD_PID)
}

# Results: one line per process and repeat:
#   name rss_kb hwm_kb threads cpu_s_per_min log_b_per_min pss_kb shared_clean_kb private_clean_kb private_dirty_kb
RESULTS=$(mktemp /tmp/agent-overhead-results.XXXXXX)
# Threads by name per process, at the end of each window: name: comm xN, ...
THREADS=$(mktemp /tmp/agent-overhead-threads.XXXXXX)
# The agent's push figures, one line per repeat: us_per_sample samples cpu_s peak_rise_kb body_kb
PUSHES=$(mktemp /tmp/agent-overhead-pushes.XXXXXX)
rollup_kb() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
threads_by_name() {
  cat /proc/"$1"/task/*/comm 2>/dev/null | sort | uniq -c | awk '{printf "%s x%d, ", $2, $1}' | sed 's/, $//'
}
for r in $(seq 1 "$REPEATS"); do
  TMP=$(mktemp -d /tmp/agent-overhead.XXXXXX)
  start_zk; start_sink; start_agent; start_node_exporter; start_collectd
  echo "overhead: repeat $r/$REPEATS: warm-up ${WARMUP}s, window ${WINDOW}s"
  sleep "$WARMUP"
  declare -A cpu0=() rss=() thr=()
  names=(agent); pids=("$AGENT_PID")
  [ -n "${NE_PID:-}" ] && { names+=(node_exporter); pids+=("$NE_PID"); }
  [ -n "${CD_PID:-}" ] && { names+=(collectd); pids+=("$CD_PID"); }
  for i in "${!names[@]}"; do
    p=${pids[$i]}
    kill -0 "$p" 2>/dev/null || { echo "overhead: ${names[$i]} is not running after warm-up"; }
    cpu0[$i]=$(cpu_ticks "$p"); rss[$i]=$(status_kb "$p" VmRSS); thr[$i]=$(status_kb "$p" Threads)
  done
  log0=$(dir_bytes "$TMP/agent/log")
  t0=$(date +%s.%N)
  # Threads are sampled every second over the window; the highest count is kept.
  end=$(( $(date +%s) + WINDOW ))
  while [ "$(date +%s)" -lt "$end" ]; do
    for i in "${!names[@]}"; do
      t=$(status_kb "${pids[$i]}" Threads)
      [ "${t:-0}" -gt "${thr[$i]:-0}" ] && thr[$i]=$t
    done
    sleep 1
  done
  t1=$(date +%s.%N)
  log1=$(dir_bytes "$TMP/agent/log")
  mins=$(echo "$t0 $t1" | awk '{printf "%.6f", ($2-$1)/60}')
  for i in "${!names[@]}"; do
    p=${pids[$i]}
    c1=$(cpu_ticks "$p"); hwm=$(status_kb "$p" VmHWM)
    logpm=-1
    [ "${names[$i]}" = agent ] && logpm=$(awk -v a="$log0" -v b="$log1" -v m="$mins" 'BEGIN{printf "%.0f", (b-a)/m}')
    awk -v n="${names[$i]}" -v r="${rss[$i]:-0}" -v h="${hwm:-0}" -v t="${thr[$i]:-0}" \
        -v c0="${cpu0[$i]:-0}" -v c1="${c1:-0}" -v hz="$HZ" -v m="$mins" -v l="$logpm" \
        -v pss="$(rollup_kb "$p" Pss)" -v sc="$(rollup_kb "$p" Shared_Clean)" \
        -v pc="$(rollup_kb "$p" Private_Clean)" -v pd="$(rollup_kb "$p" Private_Dirty)" \
        'BEGIN{printf "%s %d %d %d %.4f %s %d %d %d %d\n", n, r, h, t, (c1-c0)/hz/m, l, pss, sc, pc, pd}' >>"$RESULTS"
    echo "${names[$i]}: $(threads_by_name "$p")" >>"$THREADS"
  done
  if [ -s "$TMP/sink.out" ]; then echo "overhead: the sink received $(wc -l <"$TMP/sink.out") requests"; fi
  # The agent at the end of the window: its resident memory by kind, and its threads by name.
  if [ -r "/proc/$AGENT_PID/smaps_rollup" ]; then
    awk '/^(Rss|Shared_Clean|Private_Clean|Private_Dirty):/ {printf "%s %.1f MiB  ", $1, $2/1024} END {print ""}' \
      "/proc/$AGENT_PID/smaps_rollup" | sed 's/^/overhead: agent memory: /'
    echo "overhead: agent threads: $(cat /proc/"$AGENT_PID"/task/*/comm 2>/dev/null | sort | uniq -c |
      awk '{printf "%s x%d, ", $2, $1}' | sed 's/, $//')"
    # CPU time of the threads alive now since they started, by name, from the scheduler's own
    # nanosecond account (schedstat), not the 10-ms tick samples of stat; threads that ended are not in it.
    echo "overhead: agent CPU ms by thread: $(for t in /proc/"$AGENT_PID"/task/*; do
        printf '%s %s\n' "$(cat "$t/comm" 2>/dev/null)" "$(awk '{print $1}' "$t/schedstat" 2>/dev/null)"
      done | awk '{ c[$1] += $2 } END { for (k in c) printf "%s %.1f, ", k, c[k] / 1e6 }' | sed 's/, $//')"
  fi
  # Push CPU per sample: wrk on keep-alive connections, the agent's CPU over the run from /proc.
  us=-1; samples=0; cpu_s=0
  if [ -n "$WRK" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    python3 - "$PUSH_SAMPLES" >"$TMP/push_body.json" <<'PY'
import json, sys, time
n, now = int(sys.argv[1]), int(time.time())
print(json.dumps([{"Metric": "bench.push.m%d" % i, "Endpoint": "127.0.0.2", "Tags": "k=v", "Value": i,
                   "Timestamp": now, "Frequency": 60} for i in range(n)], separators=(",", ":")), end="")
PY
    url="http://127.0.0.1:$AGENT_HTTP_PORT/api/update"
    PUSH_BODY=$TMP/push_body.json "$WRK" -t"$PUSH_CONNECTIONS" -c"$PUSH_CONNECTIONS" -d3s -s "$SRC/bench/wrk_push.lua" "$url" >/dev/null
    c0=$(cpu_ticks "$AGENT_PID")
    out=$(PUSH_BODY=$TMP/push_body.json "$WRK" -t"$PUSH_CONNECTIONS" -c"$PUSH_CONNECTIONS" -d"${PUSH_SECONDS}s" -s "$SRC/bench/wrk_push.lua" "$url")
    c1=$(cpu_ticks "$AGENT_PID")
    reqs=$(echo "$out" | awk '/requests in/ {print $1}')
    bad=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
    samples=$(( (${reqs:-0} - ${bad:-0}) * PUSH_SAMPLES ))
    cpu_s=$(awk -v a="$c0" -v b="$c1" -v hz="$HZ" 'BEGIN{printf "%.2f", (b-a)/hz}')
    [ "$samples" -gt 0 ] && us=$(awk -v c="$cpu_s" -v s="$samples" 'BEGIN{printf "%.3f", c/s*1e6}')
    echo "overhead: agent push CPU: ${samples} samples in ${PUSH_SECONDS}s over $PUSH_CONNECTIONS connections (${bad:-0} not 200), agent CPU ${cpu_s} s: ${us} us per sample"
  fi
  # Push peak: one large body alone, the peak (VmHWM) reset just before it.
  rise=-1; body_kb=$((PUSH_MIB * 1024))
  if [ "$PUSH_MIB" != 0 ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    sleep 2
    echo 5 >"/proc/$AGENT_PID/clear_refs" 2>/dev/null
    base=$(status_kb "$AGENT_PID" VmHWM)
    python3 "$SRC/bench/push_peak.py" "$AGENT_HTTP_PORT" 1 "$PUSH_MIB" | sed 's/^/overhead: /'
    peak=$(status_kb "$AGENT_PID" VmHWM)
    rise=$(( peak - base ))
    echo "overhead: agent push peak: one ${PUSH_MIB} MiB body took the peak from $(awk -v k="$base" 'BEGIN{printf "%.1f", k/1024}') to $(awk -v k="$peak" 'BEGIN{printf "%.1f", k/1024}') MiB: $(awk -v r="$rise" -v b="$body_kb" 'BEGIN{printf "%.1f MiB, x%.2f the body", r/1024, r/b}')"
  fi
  echo "$us $samples $cpu_s $rise $body_kb" >>"$PUSHES"
  # The push flood, then the way back to idle.
  if [ "$FLOOD_SECONDS" != 0 ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    idle_kb=$(status_kb "$AGENT_PID" VmRSS)
    hwm0=$(status_kb "$AGENT_PID" VmHWM)
    python3 "$SRC/bench/flood.py" "$AGENT_HTTP_PORT" "$FLOOD_CLIENTS" "$FLOOD_SECONDS" | sed 's/^/overhead: /'
    hwm1=$(status_kb "$AGENT_PID" VmHWM)
    line="overhead: agent RSS idle $(awk -v k="$idle_kb" 'BEGIN{printf "%.1f", k/1024}') MiB; peak (VmHWM) before the flood"
    line+=" $(awk -v k="$hwm0" 'BEGIN{printf "%.1f", k/1024}'), after $(awk -v k="$hwm1" 'BEGIN{printf "%.1f", k/1024}') MiB; RSS after the flood:"
    for s in 0 10 20 30 40 50 60; do
      [ "$s" = 0 ] || sleep 10
      r=$(status_kb "$AGENT_PID" VmRSS)
      line+=" ${s}s $(awk -v k="$r" 'BEGIN{printf "%.1f", k/1024}')"
      last_kb=$r
    done
    echo "$line MiB"
    echo "overhead: agent RSS a minute after the flood / idle: $(awk -v a="$last_kb" -v b="$idle_kb" 'BEGIN{printf "x%.2f", a/b}'), threads $(status_kb "$AGENT_PID" Threads)"
    awk '/^(Rss|Shared_Clean|Private_Clean|Private_Dirty):/ {printf "%s %.1f MiB  ", $1, $2/1024} END {print ""}' \
      "/proc/$AGENT_PID/smaps_rollup" | sed 's/^/overhead: agent memory a minute after the flood: /'
  fi
  cleanup
done

echo
echo "overhead: $(date -u +%Y-%m-%d) on $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r), agent $("$AGENT" -v 2>/dev/null | head -1)"
printf '%-14s %5s %8s %8s %8s %8s %8s %9s %8s %10s %10s\n' process runs "RSS" "PSS" "sh.clean" "pr.clean" "pr.dirty" "peak" threads "CPU s/min" "log B/min"
awk '{ n[$1]++; rss[$1]+=$2; hwm[$1]=($3>hwm[$1]?$3:hwm[$1]); thr[$1]=($4>thr[$1]?$4:thr[$1]); cpu[$1]+=$5; lg[$1]+=$6
       pss[$1]+=$7; sc[$1]+=$8; pc[$1]+=$9; pd[$1]+=$10 }
  END { for (k in n) printf "%-14s %5d %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f %8d %10.3f %10s\n", k, n[k], rss[k]/n[k]/1024,
          pss[k]/n[k]/1024, sc[k]/n[k]/1024, pc[k]/n[k]/1024, pd[k]/n[k]/1024, hwm[k]/1024, thr[k], cpu[k]/n[k],
          (lg[k]<0 ? "-" : sprintf("%.0f", lg[k]/n[k])) }' \
  "$RESULTS" | sort
echo "(MiB; RSS at the end of the warm-up, PSS and split at the end of the window, means of the runs;"
echo " peak and threads: highest seen; CPU: mean of the windows)"
echo "threads by name (end of the last window):"
awk -F': ' '{ last[$1] = $2 } END { for (k in last) printf "  %-13s %s\n", k, last[k] }' "$THREADS" | sort
awk '$1 >= 0 { n++; us += $1; if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1 }
     $4 >= 0 { m++; rise += $4; body = $5 }
     END { if (n) printf "agent push CPU: %.3f us per sample (mean of %d; %.3f-%.3f)\n", us/n, n, min, max
           if (m) printf "agent push peak: %.1f MiB for a %.1f MiB body, x%.2f its size (mean of %d)\n", rise/m/1024, body/1024, rise/m/body, m }' "$PUSHES"
echo
rm -f "$RESULTS" "$THREADS" "$PUSHES"
