#!/bin/sh
# Runs a command with a private session bus and a Secret Service of its own: gnome-keyring's
# secrets component, its login collection made and unlocked with a throw-away password, in a
# temporary HOME and XDG folders that are removed afterwards. Used as the test executor of the
# libraries whose tests reach the real credential store (orvane_library KEYRING).
set -eu
exec dbus-run-session -- sh -c '
  set -u
  root=$(mktemp -d "${TMPDIR:-/tmp}/orvane-keyring.XXXXXX")
  trap "rm -rf \"\$root\"" EXIT
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
         XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$root" "$XDG_RUNTIME_DIR"
  printf "%s" "orvane-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' orvane-keyring "$@"
