#!/usr/bin/env bash
# Resource overhead of the agent against two peer agents on this machine, over the same window:
# resident memory after warm-up and its peak (VmHWM), threads, CPU seconds per minute including
# reaped children (user+sys of the process and its waited-for children, /proc/PID/stat 14-17), and
# for the agent the bytes written to its log per minute. Peers, each measured only when available:
#   prometheus-node-exporter  scraped once a second on loopback
#   collectd                  1-s interval; cpu, memory, load, df, disk, interface, processes; csv
# The agent runs with its default intervals (60-s groups, 1-s samplers) against a real ZooKeeper
# and the sink, all on loopback.
#
# Slow (minutes), so it only runs with OVERHEAD=1; scripts/bench passes the build dir:
#   OVERHEAD=1 scripts/bench                       or   OVERHEAD=1 bash bench/overhead.sh build-bench
# After each window the agent alone takes a push flood (bench/flood.py: FLOOD_CLIENTS clients on
# keep-alive connections posting to /api/update for FLOOD_SECONDS); the script prints its peak
# (VmHWM) and its RSS every 10 s for a minute after the flood, against the idle figure.
# Knobs (environment): OVERHEAD_WINDOW seconds per window (60), OVERHEAD_REPEATS (1),
#   OVERHEAD_WARMUP seconds before the window (180), OVERHEAD_INSTALL=0 to never apt-get the peers,
#   FLOOD_CLIENTS (200), FLOOD_SECONDS (30; 0 for no flood).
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

# Results: one line per process and repeat: name rss_kb hwm_kb threads cpu_s_per_min log_b_per_min
RESULTS=$(mktemp /tmp/agent-overhead-results.XXXXXX)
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
        'BEGIN{printf "%s %d %d %d %.4f %s\n", n, r, h, t, (c1-c0)/hz/m, l}' >>"$RESULTS"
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
printf '%-14s %8s %12s %12s %8s %14s %14s\n' process runs "RSS MiB" "peak MiB" threads "CPU s/min" "log B/min"
awk '{ n[$1]++; rss[$1]+=$2; hwm[$1]=($3>hwm[$1]?$3:hwm[$1]); thr[$1]=($4>thr[$1]?$4:thr[$1]); cpu[$1]+=$5; lg[$1]+=$6 }
  END { for (k in n) printf "%-14s %8d %12.1f %12.1f %8d %14.3f %14s\n", k, n[k], rss[k]/n[k]/1024, hwm[k]/1024, thr[k], cpu[k]/n[k], (lg[k]<0 ? "-" : sprintf("%.0f", lg[k]/n[k])) }' \
  "$RESULTS" | sort
echo "(RSS: mean after warm-up; peak and threads: highest seen; CPU: mean of the windows)"
echo
awk '{ n[$1]++; rss[$1]+=$2; hwm[$1]=($3>hwm[$1]?$3:hwm[$1]); cpu[$1]+=$5 }
  END { if (!("agent" in n)) exit
        for (k in n) if (k != "agent")
          printf "agent/%-13s RSS x%.2f  peak x%.2f  CPU x%.2f\n", k,
            (rss["agent"]/n["agent"])/(rss[k]/n[k]), hwm["agent"]/hwm[k],
            (cpu[k] > 0 ? (cpu["agent"]/n["agent"])/(cpu[k]/n[k]) : 0) }' "$RESULTS"
rm -f "$RESULTS"
