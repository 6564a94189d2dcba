#!/bin/sh
# Runs inside the guest as the oneshot unit vmtest.service, once per boot. The first boot installs the
# agent's package and checks it as an operator would; it ends by rebooting with a full spool. The
# second boot checks the resend and powers off. Every check writes one PASS or FAIL line to
# /var/lib/vmtest/result (read back from the image after shutdown) and to the serial console.
set -u
V=/var/lib/vmtest
mkdir -p $V
PHASE=$(cat $V/phase 2>/dev/null || echo 1)
PORT=17070
SINK_CONTROL=$V/sink.control
AGENT=/opt/agent/bin/agent
CFG=/opt/agent/etc/cfg.json
LOG_DIR=/opt/agent/log
SPOOL=/opt/agent/data/spool

say() { echo "vmtest[$PHASE]: $*" | tee -a $V/result >/dev/console; }
pass() { say "PASS: $*"; }
fail() { say "FAIL: $*"; }
check() {  # check "what" command...: PASS or FAIL on the command's status
  what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# Polls a command until it succeeds or SECONDS pass.
wait_for() {
  secs=$1
  shift
  i=0
  while [ $i -lt "$secs" ]; do
    if "$@"; then return 0; fi
    sleep 1
    i=$((i + 1))
  done
  return 1
}
agent_log() { cat $LOG_DIR/*.log 2>/dev/null; }
start_sink() {
  systemctl stop sink 2>/dev/null
  systemctl reset-failed sink 2>/dev/null
  systemd-run --quiet --unit=sink -p StandardOutput=append:$V/sink-$PHASE.jsonl -p StandardError=append:$V/sink-$PHASE.err \
    /usr/local/bin/sink --listen 127.0.0.1:$PORT --control $SINK_CONTROL
  wait_for 20 grep -q "sink: listening" $V/sink-$PHASE.err
}
# Sink lines of transfer calls in this boot's output.
updates() { grep -c '"method":"/telvar3.Transfer/Update"' $V/sink-$PHASE.jsonl 2>/dev/null || true; }
batches_arrived() { [ "$(updates)" -ge 2 ]; }
show_failure_context() {
  say "--- systemctl status agent"
  systemctl status --no-pager -n 0 agent 2>&1 | sed 's/^/    /' | tee -a $V/result >/dev/console
  say "--- journal of agent.service (last 25 lines)"
  journalctl -b --no-pager -u agent -n 25 2>&1 | sed 's/^/    /' | tee -a $V/result >/dev/console
}
cgroup_file() { cat "/sys/fs/cgroup$1/$2" 2>/dev/null; }

phase1() {
  say "guest: PID 1 $(cat /proc/1/comm), /sys/fs/cgroup $(stat -fc %T /sys/fs/cgroup), $(nproc) CPUs, kernel $(uname -r)"
  check "systemd is PID 1" test "$(cat /proc/1/comm)" = systemd
  check "the unified cgroup hierarchy (cgroup2fs) is mounted" test "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs
  check "the guest has $(nproc) CPUs (at least 8)" test "$(nproc)" -ge 8
  cat /proc/sys/kernel/random/boot_id >$V/boot1

  # The package with its Depends: they are in the image already, the guest has no network.
  if dpkg -i /root/agent.deb >$V/dpkg.log 2>&1; then
    pass "dpkg -i agent.deb: installed $(dpkg-query -W -f='${Version}' agent), Depends satisfied"
  else
    fail "dpkg -i agent.deb"
    sed 's/^/    /' $V/dpkg.log | tee -a $V/result >/dev/console
    return 1
  fi

  echo ok >$SINK_CONTROL
  check "sink started on 127.0.0.1:$PORT" start_sink

  # The configuration points at the sink for both services; no ZooKeeper. Short intervals so that
  # batches come within seconds, and spool files due for resend 30 s after they were begun.
  sed -i \
    -e 's|"ip": ""|"ip": "127.0.0.1"|' \
    -e "s|\"heartbeat\": {\"addr\": \"\"|\"heartbeat\": {\"addr\": \"127.0.0.1:$PORT\"|" \
    -e "s|\"transfer\": {\"addr\": \"\"|\"transfer\": {\"addr\": \"127.0.0.1:$PORT\"|" \
    -e 's|"interval": 60, "timeout": 5, "alive_interval": 60|"interval": 10, "timeout": 5, "alive_interval": 10|' \
    -e 's|"interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60}|"interval": {"cpu": 5, "net": 5, "mem": 5, "load": 5, "diskio": 5, "agent": 5}|' \
    -e 's|"splittime": 300|"splittime": 30|' \
    $CFG
  check "agent -t accepts the configuration" sh -c "cd /opt/agent && $AGENT -t -c $CFG >$V/check.log 2>&1"

  systemctl restart agent
  if wait_for 120 batches_arrived; then
    pass "service started, batches arrive at the sink ($(updates) transfer calls)"
  else
    fail "no batches at the sink within 120 s ($(updates) transfer calls)"
    show_failure_context
  fi
  pid=$(systemctl show -p MainPID --value agent)
  restarts=$(systemctl show -p NRestarts --value agent)
  if [ "$restarts" = 0 ] && [ "$pid" != 0 ]; then
    pass "the agent runs without a restart (PID $pid)"
  else
    # systemd's lines give each exit's signal; the kernel's name the thread of a segfault.
    fail "the agent crashed or restarted: NRestarts $restarts, PID $pid"
    { journalctl -b --no-pager -u agent | grep 'Main process exited'; dmesg | grep -E 'segfault|traps:' | grep 'agent\['; } |
      head -6 | sed 's/^/    /' | tee -a $V/result >/dev/console
  fi

  # The unit's limits in their cgroup v2 form, in the service's own group.
  group=$(systemctl show -p ControlGroup --value agent)
  w=$(cgroup_file "$group" cpu.weight)
  m=$(cgroup_file "$group" cpu.max)
  mem=$(cgroup_file "$group" memory.max)
  say "limits of $group: cpu.weight $w, cpu.max $m, memory.max $mem"
  check "the agent runs in $group" grep -qx "0::$group" /proc/$pid/cgroup
  check "cpu.weight 11, cpu.max 50000 100000, memory.max 200M" test "$w" = 11 -a "$m" = "50000 100000" -a "$mem" = 209715200
  if agent_log | grep '\[ERROR\]' | grep -q cgroup; then
    fail "a cgroup ERROR line in the agent's log: $(agent_log | grep '\[ERROR\]' | grep cgroup | head -1)"
  else
    pass "no cgroup ERROR line in the agent's log: $(agent_log | grep '\[cgroup\]' | head -1 | cut -c1-200)"
  fi

  # Reload keeps the process.
  before=$(agent_log | grep -c 'reload config')
  systemctl reload agent
  wait_for 15 sh -c "[ \$(cat $LOG_DIR/*.log | grep -c 'reload config') -gt $before ]"
  after=$(systemctl show -p MainPID --value agent)
  check "systemctl reload keeps the PID ($pid -> $after) and the agent reloads" \
    sh -c "[ '$after' = '$pid' ] && [ \$(cat $LOG_DIR/*.log | grep -c 'reload config') -gt $before ] && systemctl -q is-active agent"

  # -status answers; with both addresses set and the sink serving both services, it is OK.
  status_ok() {
    (cd /opt/agent && $AGENT -status -c $CFG >$V/status.txt 2>&1)
    rc=$?
    echo $rc >$V/status.rc
    return $rc
  }
  if wait_for 60 status_ok; then
    pass "agent -status: $(head -1 $V/status.txt)"
  else
    fail "agent -status still exits $(cat $V/status.rc) after 60 s: $(head -3 $V/status.txt | tr '\n' ' ')"
  fi

  if systemd-analyze security --no-pager agent >$V/security.txt 2>&1; then
    pass "systemd-analyze security agent: $(grep -i 'overall exposure' $V/security.txt)"
  else
    fail "systemd-analyze security agent: $(tail -2 $V/security.txt | tr '\n' ' ')"
  fi

  footprint "$pid"
  outside_systemd

  # A full spool across a reboot: the sink refuses, the agent spools; the reboot stops it (it spools
  # what it holds), and the next boot must resend it.
  echo fail >$SINK_CONTROL
  systemctl start agent
  spooled() { [ -n "$(find $SPOOL -type f -size +0 2>/dev/null | head -1)" ]; }
  if wait_for 90 spooled; then
    pass "the sink refuses and the spool fills: $(find $SPOOL -type f | wc -l) file(s), $(cat $SPOOL/* | wc -l) lines"
  else
    fail "nothing spooled within 90 s while the sink refuses"
    show_failure_context
  fi
  date +%s >$V/reboot_time
  echo 2 >$V/phase
  say "rebooting"
  systemctl reboot
}

# The service's footprint once it has run 180 s (ZooKeeper-less, with the sink on loopback): resident
# memory with its split, and its threads by name. Printed, not checked: a figure for the notes.
footprint() {
  local p=$1 et mem thr n
  et=$(ps -o etimes= -p "$p" | tr -d ' ')
  if [ -n "$et" ] && [ "$et" -lt 180 ]; then sleep $((180 - et)); fi
  mem=$(awk '/^(Rss|Shared_Clean|Private_Clean|Private_Dirty):/ {printf "%s %.2f MiB, ", $1, $2/1024}' /proc/$p/smaps_rollup)
  thr=$(cat /proc/$p/task/*/comm | sort | uniq -c | awk '{printf "%s x%s, ", $2, $1}')
  n=$(ls /proc/$p/task | wc -l)
  say "footprint at $(ps -o etimes= -p "$p" | tr -d ' ') s on $(nproc) CPUs: ${mem}threads $n: ${thr%, }"
  # Where it lies: the largest mappings (KiB resident and private dirty; anonymous ones as one line).
  say "footprint by mapping (KiB Rss/Private_Dirty): $(awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]"); next }
       $1 == "Rss:" { rss[name] += $2 } $1 == "Private_Dirty:" { pd[name] += $2 }
       END { for (k in rss) if (rss[k] > 0) printf "%d %d %s\n", rss[k], pd[k], k }' /proc/$p/smaps |
    sort -rn | head -10 | awk '{ n = split($3, a, "/"); printf "%s %d/%d, ", a[n], $1, $2 }')"
  # The anonymous ones apart (KiB size/resident): thread stacks are 8 MiB mappings, malloc's large
  # blocks the rest.
  say "footprint, anonymous mappings (KiB size/Rss): $(awk '/^[0-9a-f]+-[0-9a-f]+ / { anon = (NF < 6); size = 0; next }
       $1 == "Size:" { size = $2 } $1 == "Rss:" && anon && $2 > 0 { printf "%d %d\n", $2, size }' /proc/$p/smaps |
    sort -rn | head -12 | awk '{ printf "%d/%d ", $2, $1 }')"
}

# The agent started by hand on a cgroup v2 host (not by systemd): it makes its own child group with
# the limits of the configuration and moves itself there.
outside_systemd() {
  systemctl stop agent
  mkdir -p /sys/fs/cgroup/vmtest-shell
  sh -c "echo \$\$ >/sys/fs/cgroup/vmtest-shell/cgroup.procs; cd /opt/agent; exec $AGENT -c $CFG >$V/outside.out 2>&1" &
  opid=$!
  moved() { grep -qx "0::/telvar3_agent" /proc/$opid/cgroup 2>/dev/null; }
  if wait_for 30 moved; then
    w=$(cgroup_file /telvar3_agent cpu.weight)
    m=$(cgroup_file /telvar3_agent cpu.max)
    mem=$(cgroup_file /telvar3_agent memory.max)
    say "started outside systemd: the agent moved to /telvar3_agent: cpu.weight $w, cpu.max $m, memory.max $mem"
    check "outside systemd: cpu.weight 11, cpu.max 50000 100000, memory.max 200M in /telvar3_agent" \
      test "$w" = 11 -a "$m" = "50000 100000" -a "$mem" = 209715200
  else
    fail "outside systemd: the agent is not in /telvar3_agent after 30 s: $(cat /proc/$opid/cgroup 2>&1)"
    agent_log | grep '\[cgroup\]' | tail -3 | sed 's/^/    /' | tee -a $V/result >/dev/console
  fi
  kill -TERM $opid
  wait $opid
  check "outside systemd: the agent stopped on SIGTERM" test $? -eq 0
  rmdir /sys/fs/cgroup/vmtest-shell 2>/dev/null
}

phase2() {
  check "rebooted (a new boot id)" test "$(cat /proc/sys/kernel/random/boot_id)" != "$(cat $V/boot1)"
  echo ok >$SINK_CONTROL
  check "sink started on 127.0.0.1:$PORT" start_sink
  check "the agent was started at boot" wait_for 30 systemctl -q is-active agent
  rt=$(cat $V/reboot_time)
  # Samples stamped before the reboot reach the sink only from the spool.
  old_samples() {
    grep '"method":"/telvar3.Transfer/Update"' $V/sink-2.jsonl 2>/dev/null |
      grep -o '"Timestamp":"*[0-9]*' | tr -dc '0-9\n' | awk -v t="$rt" '$1 < t { n++ } END { print n + 0 }'
  }
  drained() { [ "$(old_samples)" -gt 0 ] && [ -z "$(find $SPOOL -type f -size +0 2>/dev/null | head -1)" ]; }
  if wait_for 240 drained; then
    pass "after the reboot the spool is resent: $(old_samples) samples stamped before the reboot arrived, spool empty"
  else
    fail "spool not resent within 240 s: $(old_samples) samples from before the reboot, spool: $(find $SPOOL -type f -size +0 | wc -l) file(s)"
    show_failure_context
  fi
  say "DONE"
  systemctl poweroff
}

if [ "$PHASE" = 1 ]; then
  phase1 || { say "DONE"; systemctl poweroff; }
else
  phase2
fi
