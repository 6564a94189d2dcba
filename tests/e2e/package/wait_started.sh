# Sourced by the package scripts.
# wait_started PID STDOUT TENTHS: waits up to TENTHS tenths of a second for the agent's start line in
# STDOUT while PID lives; on failure prints the agent's output (STDOUT and the "stderr" file beside
# it) and returns 1.
wait_started() {
  local pid=$1 out=$2 tenths=$3 err=$(dirname "$2")/stderr
  for _ in $(seq 1 "$tenths"); do
    grep -q '^\[main\] start agent success$' "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^\[main\] start agent success$' "$out" 2>/dev/null && return 0
  echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"
  return 1
}
