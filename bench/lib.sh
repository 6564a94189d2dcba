# Shared start-up of the bench scripts (sourced, not run): a ZooKeeper server, the sink and the
# agent, all on loopback, and a few /proc readings. The sourcing script sets:
#   BENCH   the prefix of the lines printed ("overhead", "soak")
#   SRC     the source tree; AGENT, SINK the built binaries
#   TMP     the scratch directory (removed by cleanup), before calling start_*
# Every process started is added to PIDS; cleanup stops them (TERM, then KILL) and removes TMP.

free_port() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen=>1,LocalAddr=>"127.0.0.1:0")->sockport'; }
PIDS=()
TMP=""
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  PIDS=()
  [ -n "$TMP" ] && rm -rf "$TMP"
  TMP=""
}

# Forgets a pid of PIDS (a process the script stopped itself), so that cleanup never signals a
# number the system may have given to another process since.
forget_pid() {
  local p keep=()
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

# ---- one /proc reading
cpu_ticks() { # utime+stime+cutime+cstime
  awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
status_kb() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
dir_bytes() { du -sb "$1" 2>/dev/null | awk '{print $1}' || echo 0; }

# Sets ZK to host:port of a ZooKeeper server started in TMP/zk.
start_zk() {
  local dir=$TMP/zk port
  port=$(free_port)
  mkdir -p "$dir/data"
  cat >"$dir/zoo.cfg" <<CFG
tickTime=500
initLimit=10
syncLimit=5
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok
CFG
  java -Xmx256m -XX:+UseSerialGC -Dzookeeper.admin.enableServer=false \
    -cp "$dir:/usr/share/java/zookeeper.jar" org.apache.zookeeper.server.ZooKeeperServerMain \
    "$dir/zoo.cfg" >"$dir/server.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 200); do
    if [ "$(timeout 2 perl -MIO::Socket::INET -e '$s=IO::Socket::INET->new("127.0.0.1:'"$port"'") or exit; print $s "ruok"; $s->shutdown(1); print <$s>' 2>/dev/null)" = imok ]; then
      ZK="127.0.0.1:$port"; return 0
    fi
    sleep 0.1
  done
  echo "$BENCH: ZooKeeper did not start" >&2; tail -5 "$dir/server.log" >&2; exit 1
}

# start_sink [NODES [LISTEN]]: the sink on LISTEN (default 127.0.0.1:0), registered in ZooKeeper
# under NODES (comma-separated; default /platform/heartbeat; empty: not registered). Sets SINK_ADDR
# (empty when it did not start) and SINK_PID. It appends what it receives to TMP/sink.out, so a
# sink started again on the same address continues the record. SINK_ARGS, when set, adds to its
# command line (e.g. "--control FILE").
start_sink() {
  local nodes=${1-/platform/heartbeat} listen=${2:-127.0.0.1:0} reg=()
  SINK_ADDR=""; SINK_PID=""
  [ -x "$SINK" ] || { echo "$BENCH: no sink binary, the agent's deliveries will fail and spool"; return; }
  [ -n "$nodes" ] && reg=(--zk "$ZK" --node "$nodes")
  rm -f "$TMP/sink.port"
  # shellcheck disable=SC2086
  "$SINK" --listen "$listen" --port-file "$TMP/sink.port" "${reg[@]}" ${SINK_ARGS:-} \
    >>"$TMP/sink.out" 2>>"$TMP/sink.err" &
  SINK_PID=$!
  PIDS+=($SINK_PID)
  for _ in $(seq 1 100); do
    [ -s "$TMP/sink.port" ] && { SINK_ADDR="127.0.0.1:$(tr -d '\n' <"$TMP/sink.port")"; return; }
    sleep 0.1
  done
  echo "$BENCH: sink did not start"; cat "$TMP/sink.err"
}

# The agent in TMP/agent with etc/cfg.json of the source tree, on loopback: ip 127.0.0.2, ZK, the
# sink as its fixed transfer address, a free HTTP port (AGENT_HTTP_PORT), the log in TMP/agent/log.
# AGENT_CFG_PERL, when set, is Perl run on the decoded configuration $c before it is written.
# Sets AGENT_PID and prints the time from the launch to the start line.
start_agent() {
  local home=$TMP/agent
  AGENT_HTTP_PORT=$(free_port)
  mkdir -p "$home/etc"
  perl -MJSON::PP -0777 -pe '
    my $c = JSON::PP->new->decode($_);
    $c->{ip} = "127.0.0.2";
    $c->{zk} = "'"$ZK"'";
    $c->{transfer}{addr} = "'"$SINK_ADDR"'";
    $c->{http}{listen_port} = '"$AGENT_HTTP_PORT"'+0;
    $c->{log}{logdir} = "log";
    '"${AGENT_CFG_PERL:-}"'
    $_ = JSON::PP->new->canonical->pretty->encode($c);
  ' "$SRC/etc/cfg.json" >"$home/etc/cfg.json"
  local t0; t0=$(date +%s.%N)
  (cd "$home" && exec "$AGENT" -c "$home/etc/cfg.json" >"$home/stdout" 2>"$home/stderr") &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  # Start time: from the launch to the start line (the start sequence's own pauses included).
  for _ in $(seq 1 600); do
    if grep -q "start agent success" "$home/stdout" 2>/dev/null; then
      echo "$BENCH: agent start to 'start agent success': $(echo "$t0 $(date +%s.%N)" | awk '{printf "%.2f", $2-$1}') s"
      return
    fi
    sleep 0.05
  done
  echo "$BENCH: the agent printed no start line within 30 s"
}
