#!/usr/bin/env bash
# scripts/demo as a newcomer runs it: it must show a message published on
# MQTT and a reply, and Ctrl+C must stop everything it started and remove its
# work directory.
#
#   tests/e2e/demo_e2e.sh <build dir> [runs]
#
# The demo runs in a session of its own, so that "everything it started" is
# every process of that session, and Ctrl+C is SIGINT to its process group,
# as a terminal sends it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: demo_e2e.sh <build dir> [runs]}" && pwd)"
runs="${2:-1}"

out="$(mktemp -t demo-e2e.XXXXXX)"
demo=""
finish() {
  if [ -n "$demo" ]; then pkill -KILL -s "$demo" 2>/dev/null || true; fi
  rm -f "$out"
}
trap finish EXIT

fail() {
  echo "demo_e2e: run $run: $*" >&2
  echo "--- the demo's output:" >&2
  cat "$out" >&2
  exit 1
}

# Polls for <seconds> until <command...> succeeds.
wait_for() {
  local t=$1; shift
  for ((i = 0; i < t * 10; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
session_empty() { ! pgrep -s "$demo" >/dev/null; }

for ((run = 1; run <= runs; run++)); do
  : >"$out"
  DEMO_BUILD_DIR="$build" setsid "$root/scripts/demo" >"$out" 2>&1 </dev/null &
  demo=$!

  wait_for 240 grep -q '^\[mqtt\] data/' "$out" || fail "no message published on MQTT was shown"
  wait_for 30 grep -q '^\[udp\] ' "$out" || fail "no reply was shown"
  wait_for 30 grep -q '^\[driver\] ' "$out" || fail "the driver's log was not shown"
  if grep -q '^tail: ' "$out"; then fail "a followed file was missing"; fi
  work="$(sed -n 's/^demo: work dir //p' "$out" | head -n 1)"
  [ -n "$work" ] || fail "the demo did not name its work directory"

  kill -INT -- "-$demo"
  status=0
  wait "$demo" || status=$?
  wait_for 10 session_empty || fail "left running: $(pgrep -a -s "$demo" | tr '\n' ';')"
  [ ! -e "$work" ] || fail "its work directory $work is still there"
  grep -q '^demo: stopping' "$out" || fail "Ctrl+C did not stop it (status $status)"
  demo=""
  echo "demo_e2e: run $run passed"
done
echo "$runs passed, 0 failed"
