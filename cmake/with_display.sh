#!/bin/sh
# Runs a command under an X server of its own (Xvfb, 1280x1024x24 unless the first argument is
# "-screen WxHxD") and sets DISPLAY for it. The server picks a free display number itself
# (-displayfd) and reports it once it accepts connections, so any number of these can start at
# once: choosing the number first and starting the server after, as xvfb-run -a does, lets two
# parallel starts pick the same number and one of them fail.
set -eu
screen=1280x1024x24
if [ "${1:-}" = "-screen" ]; then screen=$2; shift 2; fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/orvane-display.XXXXXX")
mkfifo "$dir/ready"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/ready" >"$dir/log" 2>&1 &
server=$!
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM
# The read ends when the server writes its number, or with nothing when it exits first.
number=$(head -n 1 <"$dir/ready" || true)
if [ -z "$number" ]; then
  echo "with_display: the X server did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
export DISPLAY=":$number"
status=0
"$@" || status=$?
exit "$status"
