#!/usr/bin/env bash
# One session of the application on a throw-away state root, run inside dbus-run-session by
# scripts/run and the workbench e2e test:
#   workbench_session.sh MODE ROOT FAKE DRIVER PROGRAM SCENARIO
#     MODE      run (seed, then open the window when there is a display, else play one task
#               and print the picture's path and the conversation), e2e (the e2e scenario, then
#               a restart on the same state root), seed (the seeding alone, then a restart that
#               finds the model still connected and chosen) or settings (the settings pages'
#               scenarios, attachments dropped on the window among them, with the checks of
#               the files they leave, and the sign-ins through the browser)
#     ROOT      a 0700 folder: HOME, the XDG folders and TMPDIR go under it
#     FAKE      the fake-provider program; SCENARIO its scenario file
#               or drive (the scenarios named after SCENARIO, in order, each in a new run of
#               the application on the same state root; a name starting with "!" is a run
#               expected to end by a signal, such as a kill -9 in the middle of a write)
#     DRIVER    the workbench driver; PROGRAM the orvane program (its folder holds the page)
# The keyring daemon and the fake provider are started here and ended here by their PIDs
# (written to ROOT/pids), whatever way the session ends.
set -euo pipefail
mode=$1 root=$2 fake=$3 driver=$4 program=$5 scenario=$6
shift 6

export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
       XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/r" \
       TMPDIR="$root/tmp" DUREZI_ZAD_LOG_DIR="$root/log"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" \
         "$XDG_RUNTIME_DIR" "$TMPDIR" "$DUREZI_ZAD_LOG_DIR"
chmod 700 "$root" "$XDG_RUNTIME_DIR" "$TMPDIR"
: >"$root/pids"

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
keyring_pid= server_pid=
cleanup() {
  # SIGTERM, then SIGKILL to one that did not end, each only while its PID still names this
  # session's process: the keyring daemon is not our child, and a number freed may be reused.
  python3 "$top/tests/support/session_processes.py" stop "$root" $server_pid $keyring_pid || true
  if [[ -n $server_pid ]]; then wait "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The credential store: gnome-keyring's secrets component with a throw-away password, in this
# session's bus only; services the bus starts on demand see the folders above too.
dbus-update-activation-environment HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME \
  XDG_STATE_HOME XDG_RUNTIME_DIR TMPDIR
printf '%s' "orvane-run-$RANDOM$RANDOM" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
for _ in $(seq 200); do
  reply=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null || true)
  keyring_pid=$(sed -n 's/^ *uint32 \([0-9]*\)$/\1/p' <<<"$reply")
  [[ -n $keyring_pid ]] && break
  sleep 0.05
done
if [[ -z $keyring_pid ]]; then echo "orvane: the Secret Service did not come up" >&2; exit 1; fi
echo "keyring $keyring_pid" >>"$root/pids"

"$fake" --scenario "$scenario" --port-file "$root/port" --log "$root/requests.jsonl" 2>"$root/server.err" &
server_pid=$!
echo "fake-provider $server_pid" >>"$root/pids"
for _ in $(seq 200); do
  [[ -s $root/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -s $root/port ]]; then cat "$root/server.err" >&2; echo "orvane: the fake provider did not start" >&2; exit 1; fi
endpoint="http://127.0.0.1:$(cat "$root/port")/v1/messages"

workspace="$root/workspace"
mkdir -p "$workspace"
cat >"$workspace/notes.txt" <<'NOTES'
build: bash scripts/build ci|release [targets...]
test: bash scripts/test
NOTES
prompt='What do the notes in notes.txt say about building and testing?'
# Under the sanitizers (the ci build): the desktop toolkit keeps some allocations for the life of
# the process by design, and the web engine releases shared pointers through our sanitised copy
# of the template, whose type check cannot know its objects.
export LSAN_OPTIONS="suppressions=$top/cmake/display_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$top/cmake/display_ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

drive() {
  # Under an X server of its own, so a display of the caller's is never used by the driver.
  env -u DISPLAY -u WAYLAND_DISPLAY "$top/cmake/with_display.sh" -screen 1280x900x24 \
    "$driver" --program "$program" --provider-url "$endpoint" --workspace "$workspace" --prompt "$prompt" "$@"
}

case "$mode" in
  run)
    echo "orvane: fake provider on $endpoint replaying $(basename "$scenario")"
    echo "orvane: state root $root (HOME and the XDG folders point there)"
    drive --scenario seed
    if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
      echo "orvane: opening the window; closing it ends the application"
      "$program"
    else
      # The picture outlives the state root, which the caller removes.
      mkdir -p "$ORVANE_RUN_KEEP"
      drive --scenario play --png "$ORVANE_RUN_KEEP/window.png"
    fi
    ;;
  seed)
    drive --scenario seed --png "$root/window.png"
    drive --scenario seed --png "$root/restart.png"
    ;;
  e2e)
    drive --scenario e2e --png "$root/window.png"
    drive --scenario restart-check --png "$root/restart.png"
    ;;
  settings)
    drive --scenario settings-models --png "$root/models.png"
    # The key typed on the models page went into the Run's request header, and into no file of
    # the session's folders (the keyring's own files aside). The second grep reads all it is given:
    # one that stopped at its first match would leave the first a broken pipe, a failure under
    # pipefail.
    key=sk-e2e-page-typed-key-5d1c8e27
    if ! grep -E "\"(x-api-key|authorization)\",\"(Bearer )?$key\"" "$root/requests.jsonl" | grep -F 'What do the notes' >/dev/null; then
      echo "FAIL: no Run request carried the key typed on the page in its header" >&2
      grep -F 'What do the notes' "$root/requests.jsonl" | head -c 600 >&2
      exit 1
    fi
    if grep -rlF "$key" "$root" --exclude=requests.jsonl --exclude-dir=keyrings >&2; then
      echo "FAIL: the typed key is in the files above" >&2
      exit 1
    fi
    # A PNG and a text file dropped on the window go into a Run's input; an oversized file is refused.
    drive --scenario settings-attachments --png "$root/attachments.png"
    drive --scenario settings-forms --png "$root/forms.png"
    # A skill package made by the driver, installed, disabled and exported on the skills page.
    drive --scenario settings-skills --png "$root/skills.png"
    # Sign-ins through the browser (a desktop entry of this session's data folder handing the URL
    # to the driver's fake browser): the account against the fake account service, and an HTTP
    # MCP server against the fake OAuth server, over HTTPS with their test CA.
    drive --scenario settings-account --png "$root/account.png"
    drive --scenario settings-oauth --png "$root/oauth.png"
    ORVANE_E2E_MCP_PEER="$top/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js" \
      ORVANE_E2E_FAKE_PROVIDER="$fake" ORVANE_E2E_SCENARIO="$scenario" drive --scenario settings-mcp --png "$root/mcp.png"
    ;;
  drive)
    export ORVANE_E2E_FAKE_PROVIDER="$fake" ORVANE_E2E_SCENARIO="$scenario" ORVANE_E2E_ROOT="$root" \
      ORVANE_E2E_MCP_PEER="$top/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
    for name in "$@"; do
      if [[ $name == '!'* ]]; then
        name=${name#!}
        status=0
        drive --scenario "$name" --png "$root/$name.png" || status=$?
        if ((status <= 128)); then echo "FAIL: $name was to end by a signal, but exited $status" >&2; exit 1; fi
      else
        drive --scenario "$name" --png "$root/$name.png"
      fi
    done
    ;;
  *) echo "workbench_session: unknown mode $mode" >&2; exit 2 ;;
esac
