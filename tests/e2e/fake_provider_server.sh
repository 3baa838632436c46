# Sourced by the end-to-end scripts: a private work folder, fake-provider started on one scenario
# at a time, and both cleaned up however the script ends.
# The sourcing script sets $fake (the fake-provider program) and $scenarios (the scenario folder)
# and defines fail(), then calls:
#   e2e_work_dir NAME      makes $work (mode 700); at exit the server is stopped and $work removed
#   start_server SCENARIO  starts fake-provider on $scenarios/SCENARIO, logging the requests to
#                          $work/requests.jsonl, and sets $port; returns 1 if it did not start
#   stop_server            stops it and waits for it (nothing if none runs)

e2e_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 700 "$work"
  trap 'stop_server; rm -rf "$work"' EXIT
}

server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}

start_server() {
  rm -f "$work/port" "$work/requests.jsonl"
  "$fake" --scenario "$scenarios/$1" --port-file "$work/port" --log "$work/requests.jsonl" \
    2>"$work/server.err" &
  server_pid=$!
  # The port file appears once the server listens; a server that died early never writes it.
  for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  port=$(cat "$work/port" 2>/dev/null)
  [[ -n $port ]] || { cat "$work/server.err" >&2; fail "fake-provider did not start"; return 1; }
}
