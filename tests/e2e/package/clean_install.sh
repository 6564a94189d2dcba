#!/usr/bin/env bash
# Installs the .deb built from a build directory into a fresh minimal Debian 12 root with apt, so that
# nothing but the package's Depends comes along, and runs the agent there: version, configuration
# check, shared libraries, a start on loopback answered over HTTP, a stop by SIGTERM.
# Needs root and the Debian mirror, and takes minutes: it runs only with CLEAN_INSTALL=1.
# The bare root is kept as a tarball in $CLEAN_INSTALL_CACHE (default /var/cache/agent-clean-install),
# so only the first run downloads it; every run unpacks a fresh copy.
# Usage: CLEAN_INSTALL=1 clean_install.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/wait_started.sh"
if [ "${CLEAN_INSTALL:-}" != 1 ]; then
  echo "clean install check skipped (set CLEAN_INSTALL=1; needs root and the Debian mirror)"
  exit 0
fi
BUILD=${1:?usage: CLEAN_INSTALL=1 clean_install.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd) || exit 1
[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (debootstrap, chroot, mount)" >&2; exit 1; }

SUITE=bookworm
CACHE_DIR=${CLEAN_INSTALL_CACHE:-/var/cache/agent-clean-install}
CACHE=$CACHE_DIR/$SUITE-minbase.tar
TMP=$(mktemp -d /tmp/agent-clean.XXXXXX)
ROOT=$TMP/root
BOOTSTRAP_DIR=""   # where the cached root is being made, until it is packed
MOUNTS=()
AGENT_PID=""
DEPENDS="" ADDED="" UPGRADED="" SIZE="" RESULTS=() FAILED=""

# ---- results and cleanup
pass() { RESULTS+=("ok    $*"); echo "ok: $*"; }
check_fail() { RESULTS+=("FAIL  $*"); FAILED=1; echo "FAIL: $*" >&2; }
fail() { check_fail "$*"; exit 1; }

# Mount points at or below a directory (paths made by mktemp hold no characters /proc/mounts escapes).
mounts_under() { awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts; }

# Unmounts what this script mounted, then anything else left below DIR (deepest first), and removes
# DIR only when nothing is mounted below it any more.
release_dir() {
  local dir=$1 m i
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    case "${MOUNTS[i]}" in "$dir"/*) umount "${MOUNTS[i]}" 2>/dev/null || umount -l "${MOUNTS[i]}" ;; esac
  done
  for m in $(mounts_under "$dir" | awk '{ print length($0), $0 }' | sort -rn | cut -d' ' -f2-); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if [ -n "$(mounts_under "$dir")" ]; then
    echo "still mounted, $dir left in place:" >&2
    mounts_under "$dir" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

summary() {
  echo
  echo "==== clean install on Debian 12 ($SUITE, minbase)"
  echo "Depends:       ${DEPENDS:-?}"
  echo "pulled in:     $(echo ${ADDED:-?})"
  [ -z "$UPGRADED" ] || echo "upgraded:      $(echo $UPGRADED)"
  echo "${SIZE:-Installed-Size: ?} (KiB)"
  printf '  %s\n' "${RESULTS[@]}"
  if [ -n "$FAILED" ]; then echo "RESULT: FAIL"; else echo "RESULT: PASS"; fi
}

cleanup() {
  local rc=$?
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -KILL "$AGENT_PID" 2>/dev/null
    wait "$AGENT_PID" 2>/dev/null
  fi
  summary
  [ -z "$BOOTSTRAP_DIR" ] || release_dir "$BOOTSTRAP_DIR"
  release_dir "$TMP"
  [ -z "$FAILED" ] || rc=1
  exit "$rc"
}
trap cleanup EXIT
trap 'check_fail "interrupted"; exit 1' INT TERM HUP

# Runs a command inside the root with the plain environment a service or an admin shell would have.
in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"
}

# "URI SUITE" for every enabled deb source of the host's apt that carries the main component, from
# both the one-line lists and the deb822 .sources files.
host_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i, $(i + 1); break }
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'function flush(  n, m, a, b, u, s) {
           if (types ~ /(^| )deb( |$)/ && enabled != "no" && comps ~ /(^| )main( |$)/) {
             n = split(uris, u, " "); m = split(suites, s, " ")
             for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print u[a], s[b]
           }
           types = uris = suites = comps = last = ""; enabled = "yes"
         }
         BEGIN { enabled = "yes" }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         /^[ \t]/ { v = $0; sub(/^[ \t]+/, "", v)
                    if (last == "uris") uris = uris " " v; else if (last == "suites") suites = suites " " v
                    else if (last == "components") comps = comps " " v; else if (last == "types") types = types " " v
                    next }
         { key = tolower($1); sub(/:$/, "", key); v = $0; sub(/^[^:]*:[ \t]*/, "", v); last = key
           if (key == "types") types = v; else if (key == "uris") uris = v; else if (key == "suites") suites = v
           else if (key == "components") comps = v; else if (key == "enabled") enabled = tolower(v) }
         END { flush() }' "$f"
  done
}

# ---- 1. the package, built exactly as package_test.sh builds it
(cd "$TMP" && cpack --config "$BUILD/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1) ||
  { cat "$TMP/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$TMP"/out/*.deb 2>/dev/null | head -1)
[ -n "$DEB" ] || { cat "$TMP/cpack.log" >&2; fail "cpack made no .deb"; }
VERSION=$(dpkg-deb -f "$DEB" Version)
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
echo "package: $(basename "$DEB")"
echo "Depends: $DEPENDS"
pass "package built: $(basename "$DEB")"

# ---- 2. a bare Debian 12 root from the host's own mirror
SOURCES=$(host_sources | awk -v s="$SUITE" '$2 == s || $2 == s "-updates" || $2 == s "-security" { sub(/\/+$/, "", $1); print $1, $2 }' | awk '!seen[$0]++')
MIRROR=$(echo "$SOURCES" | awk -v s="$SUITE" '$2 == s { print $1; exit }')
MIRROR=${MIRROR:-http://deb.debian.org/debian}
[ -n "$SOURCES" ] || SOURCES="$MIRROR $SUITE"
echo "mirror: $MIRROR"
if [ ! -s "$CACHE" ]; then
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "installing debootstrap"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap; } \
      >"$TMP/apt-host.log" 2>&1 || { cat "$TMP/apt-host.log" >&2; fail "cannot install debootstrap"; }
  fi
  mkdir -p "$CACHE_DIR" || fail "cannot make $CACHE_DIR"
  BOOTSTRAP_DIR=$(mktemp -d "$CACHE_DIR/build.XXXXXX")
  echo "debootstrap --variant=minbase $SUITE (first run: downloads the base system, cached as $CACHE)"
  debootstrap --variant=minbase "$SUITE" "$BOOTSTRAP_DIR/root" "$MIRROR" >"$TMP/debootstrap.log" 2>&1 ||
    { tail -30 "$TMP/debootstrap.log" >&2; fail "debootstrap failed"; }
  # --one-file-system: should debootstrap have left /proc or /sys mounted, their contents stay out.
  tar --numeric-owner --one-file-system -C "$BOOTSTRAP_DIR/root" -cpf "$BOOTSTRAP_DIR/root.tar" . ||
    fail "cannot pack the bare root"
  mv "$BOOTSTRAP_DIR/root.tar" "$CACHE" || fail "cannot store $CACHE"
  release_dir "$BOOTSTRAP_DIR" && BOOTSTRAP_DIR=""
fi
mkdir "$ROOT" && tar --numeric-owner -xpf "$CACHE" -C "$ROOT" || fail "cannot unpack $CACHE"
pass "bare root from $CACHE"

# ---- 3. install with apt: only what the Depends pull in, no service started
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
echo "$SOURCES" | awk '{ print "deb", $1, $2, "main" }' >"$ROOT/etc/apt/sources.list"
rm -f "$ROOT"/etc/apt/sources.list.d/*
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d" && chmod 755 "$ROOT/usr/sbin/policy-rc.d"
cp "$DEB" "$ROOT/tmp/agent.deb"
mount -t proc proc "$ROOT/proc" && MOUNTS+=("$ROOT/proc") || fail "cannot mount /proc"
mount --bind /dev "$ROOT/dev" && MOUNTS+=("$ROOT/dev") || fail "cannot bind /dev"
mount -t sysfs sysfs "$ROOT/sys" && MOUNTS+=("$ROOT/sys") || fail "cannot mount /sys"

in_root dpkg-query -W -f='${Package} ${Version}\n' | LC_ALL=C sort >"$TMP/before"
in_root apt-get update >"$TMP/apt-update.log" 2>&1 || { cat "$TMP/apt-update.log" >&2; fail "apt-get update in the root failed"; }
in_root apt-get install -y --no-install-recommends /tmp/agent.deb >"$TMP/apt-install.log" 2>&1 ||
  { cat "$TMP/apt-install.log" >&2; fail "apt-get install of the package failed"; }
# The shipped configuration names no ZooKeeper server: the install says what to set, starts nothing.
if grep -q 'agent: not started' "$TMP/apt-install.log" && grep -q 'zk is not set: set zk' "$TMP/apt-install.log"; then
  pass "install message: $(grep -m1 'zk is not set' "$TMP/apt-install.log" | sed 's/^agent: *//')"
else
  check_fail "the install does not say what to set: $(grep '^agent:' "$TMP/apt-install.log")"
fi
in_root dpkg-query -W -f='${Package} ${Version}\n' | LC_ALL=C sort >"$TMP/after"
ADDED=$(LC_ALL=C join -v 2 "$TMP/before" "$TMP/after" | awk '$1 != "agent" { print $1 "=" $2 }')
UPGRADED=$(LC_ALL=C join "$TMP/before" "$TMP/after" | awk '$2 != $3 { print $1 "=" $2 "->" $3 }')
SIZE=$(in_root dpkg -s agent | grep Installed-Size)
echo "pulled in: $(echo ${ADDED:-nothing})"
[ -z "$UPGRADED" ] || echo "upgraded: $(echo $UPGRADED)"
echo "$SIZE"
pass "apt-get install --no-install-recommends"

# ---- 4. run it there
out=$(in_root /opt/agent/bin/agent -v 2>&1); rc=$?
if [ "$rc" -eq 0 ] && [[ "$out" == *"$VERSION"* ]]; then pass "agent -v: $out"; else check_fail "agent -v: rc $rc: $out"; fi

out=$(in_root /opt/agent/bin/agent -t -c /opt/agent/etc/cfg.json 2>&1); rc=$?
if [ "$rc" -eq 1 ] && [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] && [[ "$out" == *"zk is not set: set zk"* ]]; then
  pass "agent -t refuses the shipped file: $out"
else check_fail "agent -t on the shipped file: rc $rc: $out"; fi

in_root ldd /opt/agent/bin/agent >"$TMP/ldd" 2>&1; rc=$?
cat "$TMP/ldd"
if [ "$rc" -ne 0 ]; then check_fail "ldd exited $rc"
elif grep -q 'not found' "$TMP/ldd"; then check_fail "unresolved libraries: $(grep 'not found' "$TMP/ldd" | tr -s ' \t' ' ')"
else pass "ldd: every library resolved"; fi

# Stay on loopback: a fixed address, ZooKeeper on a closed loopback port, no transfer, heartbeat or
# plugin download address. Everything else is the packaged file; relative paths land in the root.
free_port() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen=>1,LocalAddr=>"127.0.0.1:0")->sockport'; }
HTTP_PORT=$(free_port)
perl -MJSON::PP -0777 -i -pe '
  my $c = JSON::PP->new->decode($_);
  $c->{ip} = "127.0.0.2";
  $c->{zk} = "127.0.0.1:1";
  $c->{http}{listen_port} = '"$HTTP_PORT"'+0;
  $c->{heartbeat}{addr} = ""; $c->{transfer}{addr} = ""; $c->{plugin}{wget} = "";
  $_ = JSON::PP->new->canonical->pretty->encode($c);
' "$ROOT/opt/agent/etc/cfg.json" || fail "cannot edit cfg.json"

out=$(in_root /opt/agent/bin/agent -t -c /opt/agent/etc/cfg.json 2>&1); rc=$?
if [ "$rc" -eq 0 ] && [ "$out" = "configuration ok" ]; then pass "agent -t on the edited file: $out"
else check_fail "agent -t on the edited file: rc $rc: $out"; fi

# An upgrade (the same package again) keeps the edited configuration, and the install script then
# finds it usable and says nothing about it.
cp "$ROOT/opt/agent/etc/cfg.json" "$TMP/cfg.before"
in_root dpkg -i /tmp/agent.deb >"$TMP/upgrade.log" 2>&1 || { cat "$TMP/upgrade.log" >&2; check_fail "dpkg -i over the installed package failed"; }
if cmp -s "$TMP/cfg.before" "$ROOT/opt/agent/etc/cfg.json" && ! grep -q 'agent: not started' "$TMP/upgrade.log"; then
  pass "upgrade kept the edited configuration"
else check_fail "upgrade: configuration changed or refused: $(cat "$TMP/upgrade.log")"; fi

# As the unit starts it: working directory /opt/agent, full path, no -c, its umask.
(umask 0027 && exec chroot "$ROOT" /usr/bin/env -i --chdir=/opt/agent PATH=/usr/sbin:/usr/bin:/sbin:/bin \
   /opt/agent/bin/agent >"$TMP/stdout" 2>"$TMP/stderr") &
AGENT_PID=$!
wait_started "$AGENT_PID" "$TMP/stdout" 200 || fail "agent did not start within 20 s"
pass "agent started: [main] start agent success"

# The chroot shares the host's network: ask from outside.
answer=$(curl -sS --max-time 5 "http://127.0.0.1:$HTTP_PORT/api/version" 2>&1); rc=$?
if [ "$rc" -eq 0 ] && [[ "$answer" == *"\"version\":\"$VERSION\""* ]]; then pass "GET /api/version: $answer"
else check_fail "GET /api/version: curl rc $rc: $answer"; fi

kill -TERM "$AGENT_PID"
for _ in $(seq 1 150); do
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$AGENT_PID" 2>/dev/null && fail "agent still running 15 s after SIGTERM"
wait "$AGENT_PID"; rc=$?
AGENT_PID=""
if [ "$rc" -eq 0 ]; then pass "stopped by SIGTERM, exit 0"
else echo "--- stderr"; tail -30 "$TMP/stderr"; check_fail "agent exited with status $rc after SIGTERM"; fi
