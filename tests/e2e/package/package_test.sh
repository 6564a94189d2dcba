#!/usr/bin/env bash
# Builds the .deb from a build directory, checks its contents and control files, unpacks it into a
# temporary root and starts the agent from there the way the systemd unit does (working directory
# /opt/agent, full path, no -c), then stops it with SIGTERM.
# Usage: package_test.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/wait_started.sh"
BUILD=${1:?usage: package_test.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
TMP=$(mktemp -d /tmp/agent-pkg.XXXXXX)
AGENT_PID=""
cleanup() {
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then kill -KILL "$AGENT_PID" 2>/dev/null; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- build the package
(cd "$TMP" && cpack --config "$BUILD/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1) ||
  { cat "$TMP/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$TMP"/out/*.deb 2>/dev/null | head -1)
[ -n "$DEB" ] || { cat "$TMP/cpack.log" >&2; fail "cpack made no .deb"; }
echo "package: $(basename "$DEB")"

# ---- contents
dpkg-deb -c "$DEB" >"$TMP/contents" || fail "dpkg-deb -c failed"
for f in ./opt/agent/bin/agent ./opt/agent/etc/cfg.json ./lib/systemd/system/agent.service; do
  awk '{print $NF}' "$TMP/contents" | grep -qxF "$f" || { cat "$TMP/contents" >&2; fail "$f not in the package"; }
done
awk '$NF=="./opt/agent/bin/agent"{print $1}' "$TMP/contents" | grep -q '^-rwx' || fail "agent is not executable"
# The configuration holds the transfer token: owner only.
awk '$NF=="./opt/agent/etc/cfg.json"{print $1}' "$TMP/contents" | grep -qx -- '-rw-------' ||
  { cat "$TMP/contents" >&2; fail "cfg.json is not mode 0600"; }

# ---- the binary is stripped; its debug information is in the -dbgsym package, under its build id
DBG=$(ls "$TMP"/out/*.ddeb 2>/dev/null | head -1)
[ -n "$DBG" ] || fail "no debug information package"
dpkg-deb -c "$DBG" | grep -q '/usr/lib/debug/\.build-id/.*\.debug$' || fail "the debug package holds no .debug file"
mkdir -p "$TMP/bin" && dpkg-deb --fsys-tarfile "$DEB" | tar -x -C "$TMP/bin" ./opt/agent/bin/agent
if readelf -S "$TMP/bin/opt/agent/bin/agent" | grep -q '\.debug_info'; then fail "the packaged agent is not stripped"; fi
# The binary was built with debug information: the -dbgsym file has types and source lines of our
# own code, not just the symbol table.
mkdir -p "$TMP/dbg" && dpkg-deb -x "$DBG" "$TMP/dbg" || fail "dpkg-deb -x of the debug package failed"
DEBUG_FILE=$(find "$TMP/dbg/usr/lib/debug/.build-id" -name '*.debug' | head -1)
for section in .debug_info .debug_line; do
  readelf -S "$DEBUG_FILE" | grep -qF " $section " || fail "the debug package has no $section"
done
debug_names=$({ readelf -z -p .debug_line_str "$DEBUG_FILE"; readelf -z -p .debug_str "$DEBUG_FILE"; } 2>/dev/null)
[[ "$debug_names" == *local_ip.cpp* ]] || fail "the debug package has no source lines of the agent's own code"

# ---- a build with the heavy libraries linked in needs no runtime package of theirs
if grep -q '^AGENT_STATIC_DEPS:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  depends=$(dpkg-deb -f "$DEB" Depends)
  echo "package depends: $depends"
  for lib in libgrpc libprotobuf libabsl libre2 libzookeeper; do
    case "$depends" in *"$lib"*) fail "Depends lists $lib: $depends" ;; esac
  done
fi

# ---- control files: the configuration survives upgrades, the unit is as the service needs it
dpkg-deb -e "$DEB" "$TMP/control" || fail "dpkg-deb -e failed"
grep -qxF /opt/agent/etc/cfg.json "$TMP/control/conffiles" || fail "cfg.json is not a conffile"
[ "$(dpkg-deb -f "$DEB" Package)" = agent ] || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = 2.3.5 ] || fail "package version"
dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./lib/systemd/system/agent.service >"$TMP/agent.service" || fail "unit unreadable"
for line in Restart=on-failure StartLimitBurst=5 WorkingDirectory=/opt/agent ExecStart=/opt/agent/bin/agent \
            "ExecStartPre=/opt/agent/bin/agent -t" 'ExecReload=/bin/kill -HUP $MAINPID' \
            KillSignal=SIGTERM TimeoutStopSec=15 CPUWeight=11 CPUQuota=50% MemoryMax=200M UMask=0027; do
  grep -qxF "$line" "$TMP/agent.service" || fail "unit lacks $line"
done
# The unit file's syntax, where systemd's tools exist; the binary itself is not installed here.
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "$TMP/agent.service" >"$TMP/verify" 2>&1
  if grep -v 'Command /opt/agent/bin/agent is not executable' "$TMP/verify" | grep -q .; then
    cat "$TMP/verify" >&2; fail "systemd-analyze verify complains about the unit"
  fi
  # The sandbox: systemd's own rating of the packaged unit (0 = fully confined, 10 = none at all).
  systemd-analyze security --offline=true --no-pager "$TMP/agent.service" >"$TMP/security" 2>&1
  exposure=$(sed -n 's/.*Overall exposure level for agent\.service: \([0-9.]*\).*/\1/p' "$TMP/security")
  [ -n "$exposure" ] || { cat "$TMP/security" >&2; fail "systemd-analyze security printed no exposure level"; }
  awk -v e="$exposure" 'BEGIN { exit !(e <= 3.5) }' ||
    { grep '✗' "$TMP/security" >&2; fail "the unit's exposure level is $exposure, above 3.5"; }
  echo "unit exposure level: $exposure"
else
  echo "SKIP: systemd-analyze is absent: the unit's syntax and exposure level are not checked"
fi

# ---- start from the unpacked tree as the unit would
ROOT="$TMP/root"
dpkg -x "$DEB" "$ROOT" || fail "dpkg -x failed"
HOME_DIR="$ROOT/opt/agent"
[ -x "$HOME_DIR/bin/agent" ] || fail "unpacked agent missing"
# As shipped, the configuration names no ZooKeeper server: the unit's check refuses it with one line
# saying what to set, and the install script says the same instead of starting the service. The
# install script runs here against the unpacked tree, with systemd out of its sight.
check_out=$(cd "$HOME_DIR" && "$HOME_DIR/bin/agent" -t 2>&1); check_rc=$?
[ "$check_rc" -eq 1 ] || fail "agent -t accepted the shipped file: $check_rc $check_out"
[ "$(printf '%s\n' "$check_out" | wc -l)" -eq 1 ] || fail "agent -t on the shipped file: more than one line: $check_out"
[[ "$check_out" == *"cfg.json: zk is not set: set zk to the ZooKeeper servers"* ]] ||
  fail "agent -t on the shipped file does not say what to set: $check_out"
refusal=${check_out#*LoadConfig] }
sed -e "s|/opt/agent|$HOME_DIR|g" -e "s|/run/systemd/system|$TMP/no-systemd|g" "$TMP/control/postinst" >"$TMP/postinst"
post_out=$(sh "$TMP/postinst" configure 2>&1); post_rc=$?
[ "$post_rc" -eq 0 ] || fail "postinst exited $post_rc: $post_out"
[[ "$post_out" == *"not started"* && "$post_out" == *"$refusal"* ]] ||
  fail "the install message does not carry the check's line ($refusal): $post_out"
[ ! -e "$HOME_DIR/log" ] || fail "postinst ran the agent"

free_port() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen=>1,LocalAddr=>"127.0.0.1:0")->sockport'; }
HTTP_PORT=$(free_port)
ZK_PORT=$(free_port)   # nothing listens there: the agent must start without its name service
# Keep everything on loopback: a fixed address, ZooKeeper on a closed loopback port.
perl -MJSON::PP -0777 -i -pe '
  my $c = JSON::PP->new->decode($_);
  $c->{ip} = "127.0.0.2";
  $c->{zk} = "127.0.0.1:'"$ZK_PORT"'";
  $c->{http}{listen_port} = '"$HTTP_PORT"'+0;
  $c->{heartbeat}{addr} = ""; $c->{transfer}{addr} = ""; $c->{plugin}{wget} = "";
  $_ = JSON::PP->new->canonical->pretty->encode($c);
' "$HOME_DIR/etc/cfg.json" || fail "cannot edit cfg.json"

# With the servers set the install script is silent (it would start the service).
post_out=$(sh "$TMP/postinst" configure 2>&1); post_rc=$?
[ "$post_rc" -eq 0 ] && [ -z "$post_out" ] || fail "postinst with a working file: $post_rc $post_out"

# The unit's check before the start: the edited file passes, a broken one does not; neither starts
# anything (no log directory appears).
check_out=$(cd "$HOME_DIR" && "$HOME_DIR/bin/agent" -t 2>&1); check_rc=$?
[ "$check_rc" -eq 0 ] && [ "$check_out" = "configuration ok" ] || fail "agent -t on the packaged file: $check_rc $check_out"
printf '{"package": {"size": "500"}}' >"$TMP/broken.json"
check_out=$(cd "$HOME_DIR" && "$HOME_DIR/bin/agent" -t -c "$TMP/broken.json" 2>&1); check_rc=$?
[ "$check_rc" -eq 1 ] && [[ "$check_out" == *"parse config file: $TMP/broken.json fail:"* ]] ||
  fail "agent -t on a broken file: $check_rc $check_out"
[ ! -e "$HOME_DIR/log" ] || fail "agent -t made $HOME_DIR/log"

# With no umask at all, the agent's own modes decide what group and others may do.
(cd "$HOME_DIR" && umask 000 && exec "$HOME_DIR/bin/agent" >"$TMP/stdout" 2>"$TMP/stderr") &
AGENT_PID=$!
wait_started "$AGENT_PID" "$TMP/stdout" 300 || fail "agent did not start"
# The default configuration was found (no -c) and relative paths landed under the working directory.
# The edited file is the one in use: the agent answers on the HTTP port that only that file names.
version=$(exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT" &&
  printf 'GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && cat <&3) ||
  fail "nothing answers on the configured HTTP port $HTTP_PORT"
[[ "$version" == "HTTP/1."?" 200"* ]] || fail "GET /api/version on port $HTTP_PORT: $version"
[ -f "$HOME_DIR/log/fatal.log" ] || fail "no fatal.log under $HOME_DIR/log"
ls "$HOME_DIR"/log/brenfold_*.log >/dev/null 2>&1 || fail "no log file under $HOME_DIR/log"
# The agent's own files are not writable by group or others.
for f in "$HOME_DIR"/log/fatal.log "$HOME_DIR"/log/brenfold_*.log; do
  perm=$(stat -c %a "$f")
  [ $((8#$perm & 8#022)) -eq 0 ] || fail "$f has mode $perm"
done
# The configuration here keeps the built-in token, which the log says once.
[ "$(cat "$HOME_DIR"/log/brenfold_*.log | grep -c 'the built-in default token is in use')" -eq 1 ] ||
  fail "no single default-token warning in the log"

# What the unit's ExecReload sends: the agent reloads and runs on.
kill -HUP "$AGENT_PID"
reloaded=""
for _ in $(seq 1 100); do
  if grep -q 'reload config,set the loglevel to' "$HOME_DIR"/log/brenfold_*.log 2>/dev/null; then reloaded=1; break; fi
  sleep 0.1
done
[ -n "$reloaded" ] || { cat "$TMP/stderr"; fail "no reload after SIGHUP"; }
kill -0 "$AGENT_PID" 2>/dev/null || { cat "$TMP/stderr"; fail "agent ended on SIGHUP"; }

kill -TERM "$AGENT_PID"
status=""
for _ in $(seq 1 150); do
  if ! kill -0 "$AGENT_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
if kill -0 "$AGENT_PID" 2>/dev/null; then fail "agent still running 15 s after SIGTERM"; fi
wait "$AGENT_PID"; status=$?
AGENT_PID=""
if [ "$status" -ne 0 ]; then
  echo "--- stderr"; cat "$TMP/stderr"; fail "agent exited with status $status after SIGTERM"
fi
grep -q 'stop begin.Signal: terminated' "$TMP/stderr" || { cat "$TMP/stderr"; fail "no stop line"; }
grep -q 'stopping agent ok' "$TMP/stderr" || { cat "$TMP/stderr"; fail "no clean stop line"; }
echo "PASS"
