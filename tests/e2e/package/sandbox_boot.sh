#!/usr/bin/env bash
# Boots a minimal Debian 12 root under systemd (systemd-nspawn --boot), installs the .deb built from
# a build directory, and runs the agent as the packaged, sandboxed unit: delivery to a sink found in
# ZooKeeper, a downloaded plugin that probes the sandbox from inside, the kernel log from /dev/kmsg,
# the cgroup v1 cpu share, the listeners, `systemctl reload` and `systemctl stop`.
# ZooKeeper, the sinks and the plugin server run on the host's loopback, which the container shares
# (no private network). Needs root, the Debian mirror (systemd and the package's Depends are
# installed into the root) and the bare root cached by clean_install.sh; takes a few minutes: it runs
# only with SANDBOX_BOOT=1.
# Usage: SANDBOX_BOOT=1 sandbox_boot.sh BUILD_DIR   (BUILD_DIR holds the agent and sink binaries)
set -uo pipefail
if [ "${SANDBOX_BOOT:-}" != 1 ]; then
  echo "sandbox boot check skipped (set SANDBOX_BOOT=1; needs root, the Debian mirror and systemd-nspawn)"
  exit 0
fi
BUILD=${1:?usage: SANDBOX_BOOT=1 sandbox_boot.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd) || exit 1
[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (systemd-nspawn, mount)" >&2; exit 1; }
CACHE=${CLEAN_INSTALL_CACHE:-/var/cache/agent-clean-install}/bookworm-minbase.tar
[ -s "$CACHE" ] || { echo "FAIL: no bare root at $CACHE: run CLEAN_INSTALL=1 clean_install.sh first" >&2; exit 1; }
[ -x "$BUILD/sink" ] || { echo "FAIL: no sink binary in $BUILD (cmake --build $BUILD --target sink)" >&2; exit 1; }

TMP=$(mktemp -d /tmp/agent-sandbox.XXXXXX)
ROOT=$TMP/root
HOME_DIR=$ROOT/opt/agent
# The version 1 cpu group the agent joins is <v1 root>/cpu/telvar3_agent (src/agent/cgroup). Any
# agent on this host would join a group of that name, so the test makes a group of its own on the
# host and shows it to the container under the agent's name (see in_ct_cgroup).
CG_GROUP=/sys/fs/cgroup/cpu/agent-sandbox.$$
CG_MADE=""
PIDS=()        # host helpers: ZooKeeper, the sinks, the plugin server
NSPAWN_PID="" LEADER=""
RESULTS=() FAILED="" EXPOSURE=""
# Bounding set the unit grants: CAP_DAC_READ_SEARCH(2) CAP_NET_BIND_SERVICE(10) CAP_SYS_PTRACE(19)
# CAP_SYSLOG(34).
WANT_CAPS=$(((1 << 2) | (1 << 10) | (1 << 19) | (1 << 34)))

pass() { RESULTS+=("ok    $*"); echo "ok: $*"; }
check_fail() { RESULTS+=("FAIL  $*"); FAILED=1; echo "FAIL: $*" >&2; }
fail() { check_fail "$*"; exit 1; }

mounts_under() { awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts; }

summary() {
  echo
  echo "==== the sandboxed unit under systemd (systemd-nspawn --boot, Debian 12)"
  echo "exposure level (systemd-analyze security agent, in the container): ${EXPOSURE:-?}"
  printf '  %s\n' "${RESULTS[@]}"
  if [ -n "$FAILED" ]; then echo "RESULT: FAIL"; else echo "RESULT: PASS"; fi
}

poweroff_container() {
  [ -n "$NSPAWN_PID" ] || return 0
  # SIGTERM to systemd-nspawn asks the booted system to power off.
  kill -TERM "$NSPAWN_PID" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$NSPAWN_PID" 2>/dev/null; then kill -KILL "$NSPAWN_PID" 2>/dev/null; fi
  wait "$NSPAWN_PID" 2>/dev/null
  NSPAWN_PID=""
}

cleanup() {
  local rc=$? p m
  if [ -n "$FAILED" ] && [ -n "$LEADER" ] && kill -0 "$LEADER" 2>/dev/null; then
    echo "--- journal of agent.service"; in_ct journalctl -u agent --no-pager 2>/dev/null | tail -40
  fi
  poweroff_container
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -z "$CG_MADE" ] || rmdir "$CG_GROUP" 2>/dev/null || echo "left $CG_GROUP in place (tasks still in it)" >&2
  summary
  for m in $(mounts_under "$TMP" | awk '{ print length($0), $0 }' | sort -rn | cut -d' ' -f2-); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  [ -z "$(mounts_under "$TMP")" ] && rm -rf --one-file-system "$TMP"
  [ -z "$FAILED" ] || rc=1
  exit "$rc"
}
trap cleanup EXIT
trap 'check_fail "interrupted"; exit 1' INT TERM HUP

# Runs a command in the booted container, in all its namespaces, with a plain environment.
in_ct() {
  nsenter -t "$LEADER" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C SYSTEMD_PAGER= "$@"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to TENTHS tenths of a second for a command to succeed.
eventually() {
  local tenths=$1; shift
  for _ in $(seq 1 "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@" >/dev/null 2>&1
}
agent_log() { cat "$HOME_DIR"/log/brenfold_*.log 2>/dev/null; }

# ---- 1. tools on the host, the package
if ! command -v systemd-nspawn >/dev/null 2>&1; then
  echo "installing systemd-container"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd-container; } \
    >"$TMP/apt-host.log" 2>&1 || { cat "$TMP/apt-host.log" >&2; fail "cannot install systemd-container"; }
fi
(cd "$TMP" && cpack --config "$BUILD/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1) ||
  { cat "$TMP/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$TMP"/out/*.deb 2>/dev/null | head -1)
[ -n "$DEB" ] || { cat "$TMP/cpack.log" >&2; fail "cpack made no .deb"; }
pass "package built: $(basename "$DEB")"

# ---- 2. the root: systemd and the package, installed by apt inside it (not booted yet)
mkdir "$ROOT" && tar --numeric-owner -xpf "$CACHE" -C "$ROOT" || fail "cannot unpack $CACHE"
# systemd-nspawn mounts a fresh /tmp: the package goes to /var/tmp.
cp "$DEB" "$ROOT/var/tmp/agent.deb"
nspawn_run() { systemd-nspawn -q --register=no --keep-unit --resolv-conf=copy-host -D "$ROOT" "$@"; }
nspawn_run /bin/sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd systemd-sysv /var/tmp/agent.deb' \
  >"$TMP/apt-root.log" 2>&1 || { tail -30 "$TMP/apt-root.log" >&2; fail "installing systemd and the package in the root failed"; }
pass "systemd $(nspawn_run dpkg-query -W -f='${Version}' systemd 2>/dev/null) and the package installed in the root"

# ---- 3. on the host's loopback: ZooKeeper, a transfer sink, a heartbeat sink that refuses every
# call (the policy stays the one saved below), an HTTP server holding the plugin script
ZK_PORT=$(free_port) HTTP_PORT=$(free_port) WGET_PORT=$(free_port)
mkdir -p "$TMP/zk/data" "$TMP/www"
cat >"$TMP/zk/zoo.cfg" <<CFG
tickTime=500
initLimit=10
syncLimit=5
dataDir=$TMP/zk/data
clientPort=$ZK_PORT
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=*
CFG
java -Xmx256m -XX:+UseSerialGC -cp "$TMP/zk:/usr/share/java/zookeeper.jar" \
  org.apache.zookeeper.server.ZooKeeperServerMain "$TMP/zk/zoo.cfg" >"$TMP/zk/server.log" 2>&1 &
PIDS+=($!)
zk_ok() { [ "$(echo ruok | timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$ZK_PORT; cat >&3; cat <&3" 2>/dev/null)" = imok ]; }
eventually 600 zk_ok || { tail -20 "$TMP/zk/server.log" >&2; fail "ZooKeeper did not start on 127.0.0.1:$ZK_PORT"; }
"$BUILD/sink" --zk "127.0.0.1:$ZK_PORT" --node /platform/transfer --control "$TMP/sink.control" \
  >"$TMP/sink.out" 2>"$TMP/sink.err" &
PIDS+=($!)
"$BUILD/sink" --fail --zk "127.0.0.1:$ZK_PORT" --node /platform/heartbeat >"$TMP/hb.out" 2>"$TMP/hb.err" &
PIDS+=($!)
eventually 300 grep -q "registered /platform/transfer" "$TMP/sink.err" || fail "the transfer sink did not register"
eventually 300 grep -q "registered /platform/heartbeat" "$TMP/hb.err" || fail "the heartbeat sink did not register"
pass "ZooKeeper on 127.0.0.1:$ZK_PORT, transfer and heartbeat sinks registered"

# The plugin looks at its own sandbox: each sample is 1 when the confinement holds.
cat >"$TMP/www/probe.sh" <<'SH'
#!/bin/sh
etc=0; touch /etc/agent-probe 2>/dev/null || etc=1; rm -f /etc/agent-probe 2>/dev/null
opt=0; touch /opt/agent/probe.tmp 2>/dev/null && opt=1 && rm -f /opt/agent/probe.tmp
nnp=$(awk '/^NoNewPrivs:/ { print $2 }' /proc/self/status)
bnd=$(awk '/^CapBnd:/ { print $2 }' /proc/self/status)
printf '[{"Value": %s, "Tags": "probe=etc_readonly"}, {"Value": %s, "Tags": "probe=opt_writable"},' "$etc" "$opt"
printf ' {"Value": %s, "Tags": "probe=no_new_privs"}, {"Value": %s, "Tags": "probe=capbnd"}]\n' "$nnp" "$((0x$bnd))"
SH
PROBE_MD5=$(md5sum "$TMP/www/probe.sh" | cut -d' ' -f1)
python3 -m http.server "$WGET_PORT" --bind 127.0.0.1 --directory "$TMP/www" >"$TMP/www.log" 2>&1 &
PIDS+=($!)
eventually 100 curl -sf "http://127.0.0.1:$WGET_PORT/probe.sh" || fail "the plugin server did not start"

# ---- 4. the configuration: delivery through ZooKeeper every few seconds, listeners on 127.0.0.1 and
# 127.0.0.2, the kernel log from /dev/kmsg (the minimal root has no /var/log/messages), and a saved
# policy with the probe plugin and one kernel-log rule (the refused pulls leave it in place).
perl -MJSON::PP -0777 -i -pe '
  my $c = JSON::PP->new->decode($_);
  $c->{ip} = "127.0.0.2";
  $c->{zk} = "127.0.0.1:'"$ZK_PORT"'";
  $c->{transfer} = {%{$c->{transfer} // {}}, addr => "", ns => "/platform/transfer", gray => "", enabled => JSON::PP::true,
                    interval => 5, timeout => 5};
  $c->{heartbeat} = {%{$c->{heartbeat} // {}}, ns => "/platform/heartbeat", enabled => JSON::PP::true, interval => 5,
                     alive_interval => 5, timeout => 2};
  $c->{interval} = {cpu => 5, net => 5, mem => 5, load => 5, diskio => 5, agent => 5};
  $c->{package} = {size => 500, frequency => 3, queuelen => 10000};
  $c->{resend} = {%{$c->{resend} // {}}, enabled => JSON::PP::true, splittime => 300};
  $c->{http} = {%{$c->{http} // {}}, enabled => JSON::PP::true, listen_port => '"$HTTP_PORT"'+0};
  $c->{plugin} = {dir => "plugin/", wget => "http://127.0.0.1:'"$WGET_PORT"'/"};
  $c->{log} = {%{$c->{log} // {}}, loglevel => "INFO"};
  $c->{klog} = {messages => "/var/log/messages", kmsg => "/dev/kmsg"};
  $_ = JSON::PP->new->canonical->pretty->encode($c);
' "$HOME_DIR/etc/cfg.json" || fail "cannot edit cfg.json"
install -d -m 0700 "$HOME_DIR/plugin"
cat >"$HOME_DIR/plugin/agent_policy.json" <<JSON
{"plugins": {"Items": [{"Id": 1, "Frequency": 2, "ScriptName": "probe.sh", "ScriptMD5": "$PROBE_MD5",
  "MetricName": "sandbox.probe", "ReportType": 0, "ScriptTimeout": 10}]},
 "klog": {"KlogConfs": [{"Id": 1, "Name": "oom", "Content": "Out of memory", "ShortName": "oom"}]}}
JSON
chmod 0644 "$HOME_DIR/plugin/agent_policy.json"
out=$(nspawn_run /bin/sh -c 'cd /opt/agent && /opt/agent/bin/agent -t' 2>&1) ||
  fail "agent -t refuses the test configuration: $out"

# ---- 5. boot
if [ -d /sys/fs/cgroup/cpu ] && mkdir "$CG_GROUP" 2>/dev/null; then CG_MADE=1; fi
# The container gets the host's /dev/kmsg and CAP_SYSLOG (kept out of containers by default).
systemd-nspawn --register=no --keep-unit -D "$ROOT" --boot --capability=CAP_SYSLOG --bind-ro=/dev/kmsg \
  >"$TMP/console.log" 2>&1 </dev/null &
NSPAWN_PID=$!
leader() { LEADER=$(ps -o pid= --ppid "$NSPAWN_PID" | head -1 | tr -d ' '); [ -n "$LEADER" ]; }
eventually 300 leader || { tail -30 "$TMP/console.log" >&2; fail "systemd-nspawn started no container"; }
booted() { case "$(in_ct systemctl is-system-running 2>/dev/null)" in running|degraded) return 0 ;; esac; return 1; }
eventually 900 booted || { tail -30 "$TMP/console.log" >&2; fail "the container did not boot: $(in_ct systemctl is-system-running 2>&1)"; }
pass "booted: systemd $(in_ct systemctl --version | head -1 | cut -d' ' -f2) as PID 1 of the container ($(in_ct systemctl is-system-running))"

# systemd-nspawn mounts the version 1 hierarchies read-only. In the container, a tmpfs over the cpu
# hierarchy holds telvar3_agent: the test's group, mounted writable, as a host whose systemd runs
# on the version 1 hierarchies has it.
if [ -n "$CG_MADE" ]; then
  in_ct /bin/sh -ec "mkdir -p /run/agent-cg && mount --bind $CG_GROUP /run/agent-cg
    mount -t tmpfs -o mode=0755 cpu-view /sys/fs/cgroup/cpu && mkdir /sys/fs/cgroup/cpu/telvar3_agent
    mount --bind /run/agent-cg /sys/fs/cgroup/cpu/telvar3_agent
    mount -o remount,bind,rw /sys/fs/cgroup/cpu/telvar3_agent && umount /run/agent-cg" ||
    fail "cannot show $CG_GROUP as the agent's cpu group in the container"
fi
EXPOSURE=$(in_ct systemd-analyze security agent.service --no-pager 2>&1 | sed -n 's/.*Overall exposure level for agent\.service: \(.*\)/\1/p')

# ---- 6. start the unit
in_ct systemctl start agent.service || fail "systemctl start agent failed: $(in_ct systemctl status agent --no-pager 2>&1 | tail -20)"
MAINPID=$(in_ct systemctl show -p MainPID --value agent.service)
[ "$(in_ct systemctl is-active agent.service)" = active ] && [ "${MAINPID:-0}" -gt 0 ] ||
  fail "agent.service is not active after the start"
eventually 300 in_ct journalctl -u agent.service --no-pager -g 'start agent success' ||
  fail "no start line in the journal"
pass "systemctl start agent: active, main pid $MAINPID (in the container)"

# The unit's confinement as the kernel sees it on the running agent.
st=$(in_ct cat "/proc/$MAINPID/status")
bnd=$(awk '/^CapBnd:/ { print $2 }' <<<"$st"); nnp=$(awk '/^NoNewPrivs:/ { print $2 }' <<<"$st")
sec=$(awk '/^Seccomp:/ { print $2 }' <<<"$st")
if [ "$((0x$bnd))" -eq "$WANT_CAPS" ] && [ "$nnp" = 1 ] && [ "$sec" = 2 ]; then
  pass "agent process: CapBnd $bnd, NoNewPrivs 1, seccomp filter on"
else check_fail "agent process: CapBnd $bnd (want $(printf '%016x' "$WANT_CAPS")), NoNewPrivs $nnp, Seccomp $sec"; fi

# ---- 7. delivery, and the collectors that run commands (top, ss) under the filter
delivered() { grep -q '"method":"/telvar3.Transfer/Update".*"Metric":"sys.host.cpu.usage"' "$TMP/sink.out"; }
if eventually 600 delivered; then pass "a batch reached the sink found in ZooKeeper ($(grep -c '"method":"/telvar3.Transfer/Update"' "$TMP/sink.out") so far)"
else check_fail "no batch with sys.host.cpu.usage at the sink within 60 s"; fi
# `ss` (netlink) and `top` run as children of the agent, under the same filter and address families.
for m in sys.host.tcp.establish.count sys.host.topprocess.cpu.usage; do
  if eventually 300 grep -q "\"Metric\":\"$m\"" "$TMP/sink.out"; then pass "$m delivered (command run in the sandbox)"
  else check_fail "no $m at the sink: $(agent_log | grep -E 'SocketStatSummaryMetrics|\[Top\]' | tail -2)"; fi
done
for a in 127.0.0.1 127.0.0.2; do
  v=$(curl -sS --max-time 5 "http://$a:$HTTP_PORT/api/version" 2>&1)
  if [[ "$v" == *'"version"'* ]]; then pass "listener $a:$HTTP_PORT answers /api/version"
  else check_fail "listener $a:$HTTP_PORT: $v"; fi
done

# ---- 8. the plugin: downloaded into plugin/, run, and confined like the agent
probe_value() {
  grep -o '{[^{}]*"Metric":"sandbox.probe"[^{}]*}' "$TMP/sink.out" | grep "probe=$1" | head -1 |
    sed -n 's/.*"Value":\([0-9.e+]*\).*/\1/p'
}
have_probe() { [ -n "$(probe_value capbnd)" ]; }
if eventually 600 have_probe; then
  etc=$(probe_value etc_readonly) opt=$(probe_value opt_writable) nnp=$(probe_value no_new_privs) cap=$(probe_value capbnd)
  cap=$(printf '%.0f' "$cap")
  if [ "$etc" = 1 ] && [ "$opt" = 1 ] && [ "$nnp" = 1 ] && [ "$cap" = "$WANT_CAPS" ]; then
    pass "plugin downloaded to plugin/ and run: /etc read-only, /opt/agent writable, NoNewPrivs 1, CapBnd as the unit's"
  else check_fail "plugin probes: etc_readonly=$etc opt_writable=$opt no_new_privs=$nnp capbnd=$cap (want $WANT_CAPS)"; fi
else
  check_fail "no sandbox.probe samples at the sink: $(grep -i plugin "$HOME_DIR"/log/brenfold_*.log | tail -5)"
fi
[ -f "$HOME_DIR/plugin/probe.sh" ] && pass "plugin/probe.sh written ($(stat -c %a "$HOME_DIR/plugin/probe.sh"))" ||
  check_fail "plugin/probe.sh not written"

# ---- 9. the kernel log from /dev/kmsg
kmsg_following() { curl -sS --max-time 5 "http://127.0.0.1:$HTTP_PORT/api/status" | grep -o '"kernelLog":{[^}]*}'; }
kmsg_followed() { local k; k=$(kmsg_following); [[ "$k" == *'"path":"/dev/kmsg"'* && "$k" == *'"state":"following"'* ]]; }
if eventually 300 kmsg_followed && eventually 100 test -s "$HOME_DIR/log/kernel.record"; then
  pass "kernel log: $(kmsg_following), log/kernel.record written"
else check_fail "kernel log: $(kmsg_following); kernel.record: $(ls -l "$HOME_DIR/log/kernel.record" 2>&1)"; fi

# ---- 10. the cgroup v1 cpu share
if [ -n "$CG_MADE" ]; then
  joined() {
    for p in $(cat "$CG_GROUP/cgroup.procs"); do
      [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$p/status" 2>/dev/null)" = "$MAINPID" ] && return 0
    done
    return 1
  }
  if eventually 100 joined && [ "$(cat "$CG_GROUP/cpu.shares")" = 110 ] && ! agent_log | grep -q '\[cgroup\].*failed'; then
    pass "cgroup v1: cpu.shares 110 written, the agent joined its group (on the host: $CG_GROUP)"
  else
    check_fail "cgroup v1: cpu.shares $(cat "$CG_GROUP/cpu.shares"), procs $(cat "$CG_GROUP/cgroup.procs" | tr '\n' ' '), log: $(agent_log | grep '\[cgroup\]' | tail -3)"
  fi
else
  pass "no version 1 cpu hierarchy on this host: $(agent_log | grep -m1 '\[cgroup\]')"
fi

# ---- 11. the spool: while the sink refuses batches they go to data/spool
echo fail >"$TMP/sink.control"
spooled() { [ -n "$(find "$HOME_DIR/data/spool" -type f -size +0 2>/dev/null)" ]; }
if eventually 900 spooled; then pass "data/spool written while the sink refused: $(ls "$HOME_DIR/data/spool" | wc -l) file(s), $(cat "$HOME_DIR"/data/spool/* | wc -l) samples"
else check_fail "nothing spooled within 90 s of the sink refusing"; fi
echo ok >"$TMP/sink.control"

# ---- 12. reload by systemctl: SIGHUP, the agent reloads and runs on
in_ct systemctl reload agent.service || check_fail "systemctl reload agent failed"
reloaded() { agent_log | grep -q 'reload config,set the loglevel to'; }
if eventually 100 reloaded && [ "$(in_ct systemctl is-active agent.service)" = active ] &&
   [ "$(in_ct systemctl show -p MainPID --value agent.service)" = "$MAINPID" ]; then
  pass "systemctl reload agent: reload logged, same main pid"
else check_fail "systemctl reload agent: no reload line or the agent ended"; fi

# ---- 13. what the agent wrote, all under /opt/agent
ls "$HOME_DIR"/log/brenfold_*.log >/dev/null 2>&1 && [ -s "$HOME_DIR/log/fatal.log" ] &&
  pass "log/ written: $(cd "$HOME_DIR/log" && ls | tr '\n' ' ')" || check_fail "log/ not written"
errors=$(agent_log | grep -E 'Read-only file system|Operation not permitted|Permission denied' | head -5)
[ -z "$errors" ] && pass "no EROFS/EPERM/EACCES line in the agent's log" || check_fail "the sandbox refused something: $errors"

# ---- 14. stop
in_ct systemctl stop agent.service
state=$(in_ct systemctl show -p ActiveState --value agent.service)
result=$(in_ct systemctl show -p Result --value agent.service)
status=$(in_ct systemctl show -p ExecMainStatus --value agent.service)
if [ "$state" = inactive ] && [ "$result" = success ] && [ "$status" = 0 ] &&
   in_ct journalctl -u agent.service --no-pager -g 'stopping agent ok' >/dev/null; then
  pass "systemctl stop agent: inactive, result success, exit status 0, 'stopping agent ok' in the journal"
else check_fail "systemctl stop agent: state $state, result $result, status $status"; fi
