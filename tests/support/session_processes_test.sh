#!/usr/bin/env bash
# The session process sweep signals only the session's own helpers: a PID of ROOT/pids that now
# names another process (its number given anew after the helper ended) is left alone.
#   session_processes_test.sh SESSION_PROCESSES_PY
set -uo pipefail
tool=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/orv-pids.XXXXXX")
fails=0
stranger= ours=
cleanup() {
  # Our own children, not reaped yet: their numbers are still theirs.
  for pid in $stranger $ours; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# A process of another test: nothing of it names this root.
env -u HOME -u TMPDIR sleep 300 &
stranger=$!
# A helper of this session, which outlived it.
env HOME="$root/home" sleep 300 &
ours=$!
# A helper that ended and was reaped: its number may be anyone's now.
env HOME="$root/home" true &
gone=$!
wait "$gone"
printf 'stranger %s\nhelper %s\ngone %s\nbroken line\n' "$stranger" "$ours" "$gone" >"$root/pids"

err=$(python3 "$tool" sweep "$root" 2>&1)
status=$?
((status == 1)) || fail "sweep exited $status, not 1, with a helper left: $err"
grep -qF "FAIL: helper (pid $ours) outlived the session" <<<"$err" || fail "the helper left was not named: $err"
grep -qF "stranger" <<<"$err" && fail "another test's process was named: $err"
wait "$ours"
code=$?
((code == 128 + 9)) || fail "the helper left ended with $code, not by SIGKILL"
ours=
kill -0 "$stranger" 2>/dev/null || fail "the sweep signalled another test's process"

# Nothing of the session left: the sweep passes.
printf 'stranger %s\n' "$stranger" >"$root/pids"
python3 "$tool" sweep "$root" || fail "a sweep with nothing of the session left failed"

# stop: SIGTERM to the session's helper, nothing to the stranger's.
env HOME="$root/home" sleep 300 &
ours=$!
python3 "$tool" stop "$root" "$stranger" "$ours"
wait "$ours"
code=$?
((code == 128 + 15)) || fail "the stopped helper ended with $code, not by SIGTERM"
ours=
kill -0 "$stranger" 2>/dev/null || fail "stop signalled another test's process"

# A helper that ignores SIGTERM gets SIGKILL once the grace has passed.
env HOME="$root/home" python3 -c 'import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(sys.argv[1], "w").close()
time.sleep(300)' "$root/deaf" &
ours=$!
while [[ ! -e $root/deaf ]] && kill -0 "$ours" 2>/dev/null; do sleep 0.05; done
python3 "$tool" stop "$root" "$ours"
wait "$ours"
code=$?
((code == 128 + 9)) || fail "a helper deaf to SIGTERM ended with $code, not by SIGKILL"
ours=

if ((fails == 0)); then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
