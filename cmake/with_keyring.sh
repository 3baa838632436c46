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
  # Services the bus starts on demand see these folders too, never the real HOME.
  dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME \
    XDG_RUNTIME_DIR
  printf "%s" "orvane-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon claims its bus name after it has forked away. Until it has, a client asking
  # for the Secret Service makes the bus start a second daemon whose collection is locked;
  # so wait for the unlocked daemon to own the name (a bounded number of tries).
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
          | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ]; then echo "with_keyring: the Secret Service never came up" >&2; exit 1; fi
    sleep 0.05
  done
  "$@"
' orvane-keyring "$@"
