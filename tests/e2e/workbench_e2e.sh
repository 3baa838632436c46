#!/usr/bin/env bash
# The workbench in the real web view: the application in-process (the workbench driver) on a
# throw-away state root with its own keyring and the fake provider, the page driven through the
# host's test aids only; then a restart on the same state root. Afterwards no process the
# session started is left.
#   workbench_e2e.sh MODE FAKE DRIVER PROGRAM SCENARIO_FILE SESSION_SCRIPT [SCENARIO...]
# MODE is a mode of the session script (seed, e2e, settings or drive); the scenarios after the
# session script go to it (the drive mode plays them in order).
set -uo pipefail
mode=$1 fake=$2 driver=$3 program=$4 scenario=$5 session=$6
shift 6
root=$(mktemp -d "${TMPDIR:-/tmp}/orv-e2e.XXXXXX")
chmod 700 "$root"
trap 'rm -rf "$root"' EXIT
status=0
dbus-run-session -- bash "$session" "$mode" "$root" "$fake" "$driver" "$program" "$scenario" "$@" || status=$?
if ((status != 0)); then
  echo "--- requests the fake provider saw:" >&2
  cut -c1-400 "$root/requests.jsonl" >&2 2>/dev/null || true
  echo "--- the framework's log (last lines):" >&2
  tail -n 30 "$root"/log/*.jsonl >&2 2>/dev/null || true
fi
# Only a PID that still names one of this session's processes counts (and is killed): the number
# of a helper that ended may already belong to another test's process.
python3 "$(dirname "${BASH_SOURCE[0]}")/../support/session_processes.py" sweep "$root" || status=1
exit "$status"
