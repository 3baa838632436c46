#!/usr/bin/env bash
# The run command (scripts/run): dependencies, the release build of the application, the page,
# the workbench driver and the fake provider, then the application on an embedded default, all
# inside one dbus-run-session on a throw-away state root (HOME, the XDG folders and TMPDIR under one 0700
# folder, with a keyring daemon of its own), so the user's own state root, window state, log,
# single-instance socket and keyring are never touched:
#   - fake-provider on 127.0.0.1 replays a recorded session (the model's connection test, a
#     command that reads notes.txt, then the answer: tests/fixtures/scenarios/workbench.json);
#   - the driver runs the application in-process under its own X server and, through the page's
#     bridge object, adds the fake provider as a custom provider with a throw-away key, adds and
#     tests its model until it reads connected and makes it the default;
#   - with a display, orvane then opens its window on that state root (closing it ends the run);
#     without one, the driver plays one task through the page (the workspace chosen, the task
#     made to ask every time, the prompt sent, "Allow once" pressed), keeps a PNG of the window
#     and prints its path and the conversation.
# Every process it started is ended by its PID before it exits; the state root is removed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
bash "$top/scripts/install-deps"
bash "$top/scripts/build" release orvane workbench-driver fake-provider engine-host
dir="$top/build/release"

root=$(mktemp -d "${TMPDIR:-/tmp}/orv-run.XXXXXX")
chmod 700 "$root"
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

status=0
ORVANE_RUN_KEEP="$dir/run" dbus-run-session -- bash "$top/tests/e2e/workbench/workbench_session.sh" run "$root" \
  "$dir/tools/fake-provider/fake-provider" "$dir/tests/e2e/workbench-driver" "$dir/app/main/orvane" \
  "$top/tests/fixtures/scenarios/workbench.json" || status=$?

cat <<EOF2

orvane: to use a real provider, start $dir/app/main/orvane on your own desktop, open
Settings → Models, add a custom provider (its name, protocol family, endpoint URL and key), add
one of its models, press Test until it reads connected, and make it the default. The engine
alone runs a prompt against a real provider with engine-host (the key is read from the named
environment variable):
  export MY_PROVIDER_KEY=...
  $dir/tools/engine-host/engine-host --workspace DIR --family messages|chat|responses|gemini \\
      --base-url URL --model ID --key-env MY_PROVIDER_KEY --prompt 'Hello'
EOF2
exit "$status"
