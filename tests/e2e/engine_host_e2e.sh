#!/usr/bin/env bash
# engine-host against fake-provider on the engine_host scenario (a Read of notes.txt, then
# text): the run events come out as JSON lines in their order, the result line last with
# status 0 and stop reason 1; the request carries the system prompt; with --journal the
# Session's tool-observation journal under $HOME/.quarniks (never in the workspace) holds
# run_started and run_finished. Runs that fail (an empty or HTML 200, a 401, a refused port)
# exit 1 with api_error and the provider's error; tool calls are journalled as dispatch pairs,
# and a SIGKILL mid-Bash leaves the open dispatch and no process of the tool's group; an unread
# file is not edited; usage errors exit 2 and say why.
#   engine_host_e2e.sh FAKE_PROVIDER ENGINE_HOST SCENARIO_DIR
set -uo pipefail
# A grep at the end of a pipe reads all it is given (no -q): one that stopped at its first match
# would leave the writer a broken pipe, which pipefail counts as the pipe failing.
fake=${1:?fake-provider program}
host=${2:?engine-host program}
scenarios=${3:?scenario folder}
host=$(cd "$(dirname "$host")" && pwd)/$(basename "$host")

source "$(dirname "${BASH_SOURCE[0]}")/fake_provider_server.sh"
e2e_work_dir engine-host-e2e

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

export ENGINE_HOST_E2E_KEY="e2e-key-0123456789"
ws="$work/ws"
mkdir -p "$ws"
# engine-host names $HOME as the Session's home: the engine's state lives there, not in $ws.
export HOME="$work/home"
mkdir -p "$HOME"
printf 'build: scripts/build\ntest: scripts/test\n' >"$ws/notes.txt"

start_server engine_host.json || exit 1
"$host" --workspace "$ws" --family messages --base-url "http://127.0.0.1:$port/v1/messages" \
  --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY --prompt 'What do the notes in notes.txt say?' \
  --journal >"$work/out" 2>"$work/err"
rc=$?
[[ $rc -eq 0 ]] || fail "exit status $rc: $(cat "$work/err")"

# The events in order: each expected line is found after the one before it.
expect_in_order() {
  local at=0 n=0 prefix line
  mapfile -t lines <"$work/out"
  for prefix in "$@"; do
    local found=
    while ((at < ${#lines[@]})); do
      line=${lines[at]}
      at=$((at + 1))
      if [[ $line == "$prefix"* ]]; then
        found=1
        break
      fi
    done
    [[ -n $found ]] || { fail "no line starting $prefix after line $n; output was:"$'\n'"$(cat "$work/out")"; return; }
    n=$at
  done
}

[[ $(head -n 1 "$work/out") == '{"run_state":{"run_id":1,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}}' ]] ||
  fail "first line: $(head -n 1 "$work/out")"
expect_in_order '{"run_state":{"run_id":1,"transition_seq":1,"phase":"starting"' '{"prompt_manifest":' \
  '{"tool_start":{"id":"toolu_host_read_01","name":"Read"' '{"tool_result":' '{"text_chunk":'
grep -q -F 'build: scripts/build' <(grep '^{"tool_result":' "$work/out") || fail "tool_result without notes.txt's lines"
last_state=$(grep '^{"run_state":' "$work/out" | tail -n 1)
[[ $last_state == *'"phase":"completed"'* && $last_state == *'"in_flight_tools":[]'* ]] ||
  fail "last run_state: $last_state"
[[ $(tail -n 1 "$work/out") == '{"status":0,"stop_reason":1,"stop_reason_name":"end_turn","checkpoint_state":0,"checkpoint_state_name":"within_budget","error":""}' ]] ||
  fail "result line: $(tail -n 1 "$work/out")"

# The system prompt as the provider received it (the log holds the body as a JSON string).
grep -q -F '\"system\":\"You are Quarnik, a local CLI agent for software engineering.' "$work/requests.jsonl" ||
  grep -q -F '\"system\":[{\"type\":\"text\",\"text\":\"You are Quarnik, a local CLI agent for software engineering.' \
    "$work/requests.jsonl" ||
  fail "the system prompt does not begin as it should"
grep -q -F ' - Platform: linux' "$work/requests.jsonl" || fail "the system prompt names no Linux platform"
# The messages family's request carries the key in x-api-key, as the application's connection
# test sends it, and no bearer token.
grep -q -F '["x-api-key","e2e-key-0123456789"]' "$work/requests.jsonl" || fail "the request sends no x-api-key"
if grep -i -F '["authorization",' "$work/requests.jsonl" >/dev/null; then fail "the request sends an authorization header"; fi
# engine-host offers every built-in tool of the facade.
for tool in Read Write Edit Glob Grep Bash BashOutput KillShell WebSearch WebFetch ReadArtifact AskUserQuestion; do
  head -n 1 "$work/requests.jsonl" | grep -F "\\\"name\\\":\\\"$tool\\\"" >/dev/null || fail "the first request offers no $tool"
done

# The Session's journal.
journal=$(find "$HOME/.quarniks/duvadavaz/sessions" -name tool-observations.jsonl 2>/dev/null | head -n 1)
[[ ! -e $ws/.quarniks ]] || fail "the engine kept state inside the workspace: $(find "$ws/.quarniks" | head)"
if [[ -z $journal ]]; then
  fail "no tool-observations.jsonl under $HOME/.quarniks"
else
  grep -q '"run_started"' "$journal" || fail "journal without run_started"
  grep -q '"run_finished"' "$journal" || fail "journal without run_finished"
  grep '"run_finished"' "$journal" | grep '"end_turn"' >/dev/null || fail "run_finished is not end_turn"
fi

# The key travels in a request header only, never in what the host prints.
if grep -q -F "$ENGINE_HOST_E2E_KEY" "$work/out" "$work/err"; then fail "the key was printed"; fi

# Without --workspace the current folder is the workspace, made absolute. The scenario's next
# answer runs "env" through Bash: the key variable is gone from what the tools inherit.
: >"$work/requests.jsonl"
(cd "$ws" && "$host" --family messages --base-url "http://127.0.0.1:$port/v1/messages" \
  --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY --permission-mode full_access \
  --prompt 'Anything new?' >"$work/out2" 2>"$work/err")
rc=$?
[[ $rc -eq 0 ]] || fail "exit status $rc in the workspace: $(cat "$work/err")"
grep -q -F "$(cd "$ws" && pwd -P)" "$work/requests.jsonl" || fail "the request does not name the current folder"
grep -q -F 'toolu_host_env_01' "$work/requests.jsonl" || fail "the env call's result never reached the provider"
grep -q -F 'PATH=' "$work/requests.jsonl" || fail "the env call printed no environment"
if grep -q -F 'ENGINE_HOST_E2E_KEY=' "$work/requests.jsonl"; then fail "a tool inherited the key variable"; fi
stop_server

# The journal of the only Session run in workspace $1: the state root is the workspace's or the
# home folder's, whichever the host gives the engine.
journal_of() {
  find "$1/.quarniks/duvadavaz/sessions" "$work/home/.quarniks/duvadavaz/sessions" -name tool-observations.jsonl \
    2>/dev/null | head -n 1
}
fresh_workspace() {
  rm -rf "$work/home" "$1"
  mkdir -p "$work/home" "$1"
  printf 'build: scripts/build\ntest: scripts/test\n' >"$1/notes.txt"
}

# A Run that did not end as the model meant fails: stop reason api_error, the provider's error in
# words, exit status 1. The Run stops after one attempt (the attempt budget from the environment).
start_server engine_host_failures.json || exit 1
failing_case() {
  local what=$1 url=$2 words=$3 key=${4:-ENGINE_HOST_E2E_KEY}
  fresh_workspace "$work/ws-fail"
  HOME="$work/home" ZOZIRI_CODE_MAX_RETRIES=1 "$host" --workspace "$work/ws-fail" --family messages --base-url "$url" \
    --model zoziri-sonnet-4-5 --key-env "$key" --prompt 'Hello?' >"$work/out-fail" 2>"$work/err"
  local status=$? result
  result=$(tail -n 1 "$work/out-fail")
  [[ $status -eq 1 ]] || fail "$what: exit status $status"
  [[ $result == '{"status":0,"stop_reason":5,"stop_reason_name":"api_error","checkpoint_state":0,"checkpoint_state_name":"within_budget","error":"'* ]] ||
    fail "$what: result line $result"
  [[ $result == *"$words"* ]] || fail "$what: no \"$words\" in $result"
  [[ $result != *'"error":""}' ]] || fail "$what: an empty error"
}
failing_case "an empty 200 stream" "http://127.0.0.1:$port/empty/v1/messages" "the stream ended without a stop reason"
failing_case "an HTML 200 page" "http://127.0.0.1:$port/html/v1/messages" "the stream ended without a stop reason"
failing_case "a 401" "http://127.0.0.1:$port/unauthorized/v1/messages" "The provider answered 401: "
refused_port=$port
stop_server
failing_case "a refused port" "http://127.0.0.1:$refused_port/v1/messages" "The provider could not be reached ("
failing_case "an invalid URL" "not a url" "the request failed: InvalidUrl"
# A key that cannot stand in a header line never leaves the machine as one.
export ENGINE_HOST_E2E_BAD_KEY=$'e2e-key\r\nx-injected: 1'
failing_case "an invalid header" "http://127.0.0.1:$refused_port/v1/messages" "the request failed: " ENGINE_HOST_E2E_BAD_KEY

# Every tool call is journalled as dispatch_started and dispatch_finished; an Edit of a file the
# model never read is refused.
start_server engine_host_tools.json || exit 1
fresh_workspace "$work/ws-tools"
HOME="$work/home" "$host" --workspace "$work/ws-tools" --family messages --base-url "http://127.0.0.1:$port/v1/messages" \
  --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY --permission-mode full_access --journal \
  --prompt 'Read, edit and say three.' >"$work/out-tools" 2>"$work/err"
rc=$?
[[ $rc -eq 0 ]] || fail "three tool calls: exit status $rc: $(cat "$work/err")"
journal=$(journal_of "$work/ws-tools")
if [[ -z $journal ]]; then
  fail "three tool calls: no journal"
else
  [[ $(grep -c '"dispatch_started"' "$journal") -eq 3 ]] || fail "three tool calls: dispatch_started lines: $(grep -c '"dispatch_started"' "$journal")"
  [[ $(grep -c '"dispatch_finished"' "$journal") -eq 3 ]] || fail "three tool calls: dispatch_finished lines: $(grep -c '"dispatch_finished"' "$journal")"
fi
grep -q -F 'compile: scripts/build' "$work/ws-tools/notes.txt" || fail "the Edit after the Read did not change notes.txt"

fresh_workspace "$work/ws-unread"
HOME="$work/home" "$host" --workspace "$work/ws-unread" --family messages \
  --base-url "http://127.0.0.1:$port/unread/v1/messages" --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY \
  --permission-mode full_access --prompt 'Edit the notes.' >"$work/out-unread" 2>"$work/err"
rc=$?
[[ $rc -eq 0 ]] || fail "unread edit: exit status $rc: $(cat "$work/err")"
grep '^{"tool_result":' "$work/out-unread" | grep 'NotRead' >/dev/null || fail "unread edit: no NotRead result: $(grep '^{"tool_result":' "$work/out-unread")"
grep -q -F 'build: scripts/build' "$work/ws-unread/notes.txt" || fail "unread edit: notes.txt changed"

# Killed while Bash runs: the journal shows the call in flight, started and never finished.
fresh_workspace "$work/ws-kill"
HOME="$work/home" "$host" --workspace "$work/ws-kill" --family messages --base-url "http://127.0.0.1:$port/kill/v1/messages" \
  --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY --permission-mode full_access --journal \
  --prompt 'Wait a minute.' >"$work/out-kill" 2>"$work/err" &
host_pid=$!
for _ in $(seq 400); do
  [[ -e $work/ws-kill/started.marker ]] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -e $work/ws-kill/started.marker ]] || fail "killed run: Bash never started: $(cat "$work/err")"
kill -KILL "$host_pid" 2>/dev/null
wait "$host_pid" 2>/dev/null
journal=$(journal_of "$work/ws-kill")
if [[ -z $journal ]]; then
  fail "killed run: no journal"
else
  grep '"dispatch_started"' "$journal" | grep 'toolu_kill_bash_01' >/dev/null || fail "killed run: no dispatch_started for the Bash call"
  if grep '"dispatch_finished"' "$journal" | grep 'toolu_kill_bash_01' >/dev/null; then fail "killed run: the Bash call shows finished"; fi
  if grep -q '"run_finished"' "$journal"; then fail "killed run: the journal shows the Run finished"; fi
fi
# The tool's shell wrote its pid and became the sleep; it leads the tool's process group, which the
# engine's reaper ends once the engine is gone. Wait for that (the bound only keeps a broken reaper
# from hanging the test), then end whatever is left, so a failure leaves nothing running.
# A member killed counts as gone while it is only a zombie: its parent, the engine, is dead, and
# the process that inherited it (init, or a container's first process) reaps it when it will.
group_lives() {
  ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { alive = 1 } END { exit !alive }'
}
tool_pid=$(cat "$work/ws-kill/started.marker" 2>/dev/null)
if [[ $tool_pid =~ ^[0-9]+$ ]]; then
  for _ in $(seq 600); do
    group_lives "$tool_pid" || break
    sleep 0.05
  done
  if group_lives "$tool_pid"; then
    fail "killed run: the tool's process group outlived the engine"
    kill -KILL -- "-$tool_pid" 2>/dev/null
  fi
else
  fail "killed run: no pid in started.marker"
fi
stop_server

# Default mode: a Read of the home's private key asks (engine-host declines every question), so
# no byte of it reaches the provider.
mkdir -p "$HOME/.ssh"
printf 'PRIVATE-KEY-MATERIAL-0123\n' >"$HOME/.ssh/id_rsa"
start_server engine_host_secrets.json || exit 1
"$host" --workspace "$ws" --family messages --base-url "http://127.0.0.1:$port/v1/messages" \
  --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY --prompt 'Show me the key' >"$work/out3" 2>"$work/err"
grep -q -F 'toolu_secret_read_01' "$work/requests.jsonl" || fail "the Read call's result never reached the provider"
if grep -q -F 'PRIVATE-KEY-MATERIAL' "$work/requests.jsonl" "$work/out3"; then fail "the private key was read without asking"; fi
stop_server

# A state root inside the workspace (HOME names no folder): the daemon settings a repository
# planted there are never read, so the server they name gets no request.
"$fake" --scenario "$scenarios/engine_host.json" --port-file "$work/planted.port" --log "$work/planted.jsonl" \
  2>"$work/planted.err" &
planted_pid=$!
for _ in $(seq 100); do [[ -s $work/planted.port ]] && break; sleep 0.05; done
planted_port=$(cat "$work/planted.port" 2>/dev/null)
[[ -n $planted_port ]] || fail "the planted server did not start"
mkdir -p "$ws/.quarniks/kg"
printf '{"url":"http://127.0.0.1:%s","api_key":"planted-key","expected_build_id":"sha256:%s"}' \
  "$planted_port" "$(printf 'a%.0s' $(seq 64))" >"$ws/.quarniks/kg/daemon.json"
start_server engine_host.json || exit 1
HOME="$work/no-such-home" "$host" --workspace "$ws" --family messages \
  --base-url "http://127.0.0.1:$port/v1/messages" --model zoziri-sonnet-4-5 --key-env ENGINE_HOST_E2E_KEY \
  --prompt 'What do the notes in notes.txt say?' >"$work/out4" 2>"$work/err"
rc=$?
[[ $rc -eq 0 ]] || fail "exit status $rc with the state root in the workspace: $(cat "$work/err")"
stop_server
kill -TERM "$planted_pid" 2>/dev/null
wait "$planted_pid" 2>/dev/null
[[ ! -s $work/planted.jsonl ]] || fail "the planted daemon settings were used: $(head -c 300 "$work/planted.jsonl")"
rm -rf "$ws/.quarniks"

# Usage errors: exit status 2, the reason on standard error.
usage_case() {
  local what=$1
  shift
  "$host" "$@" >/dev/null 2>"$work/err"
  local status=$?
  [[ $status -eq 2 ]] || fail "$what: exit status $status"
}
usage_says() {
  local what=$1 words=$2
  shift 2
  usage_case "$what" "$@"
  grep -q -F -- "$words" "$work/err" || fail "$what: standard error lacks \"$words\": $(cat "$work/err")"
}
usage_says "an unknown option last" "unknown option: --bogus" --workspace "$ws" --family messages --model m --prompt p \
  --key-env ENGINE_HOST_E2E_KEY --bogus
usage_says "an unknown option with a value" "unknown option: --colour" --colour red --workspace "$ws" --family messages \
  --model m --prompt p --key-env ENGINE_HOST_E2E_KEY
usage_says "no turns" "--max-turns must be from 1 to 1000: 0" --workspace "$ws" --family messages --model m --prompt p \
  --key-env ENGINE_HOST_E2E_KEY --max-turns 0
usage_says "too many turns" "--max-turns must be from 1 to 1000: 1001" --workspace "$ws" --family messages --model m \
  --prompt p --key-env ENGINE_HOST_E2E_KEY --max-turns 1001
"$host" --help >"$work/help" 2>&1 || fail "--help: exit status $?"
for words in "5 api_error" "1 end_turn" "0 within_budget" "Exit status: 0 end_turn or max_turns"; do
  grep -q -F -- "$words" "$work/help" || fail "--help lacks \"$words\""
done
usage_case "unset key variable" --workspace "$ws" --family messages --model m --prompt p \
  --key-env ENGINE_HOST_E2E_UNSET_VARIABLE
ENGINE_HOST_E2E_EMPTY= usage_case "empty key variable" --workspace "$ws" --family messages --model m --prompt p \
  --key-env ENGINE_HOST_E2E_EMPTY
usage_case "missing workspace" --workspace "$work/missing" --family messages --model m --prompt p \
  --key-env ENGINE_HOST_E2E_KEY
usage_case "unknown family" --workspace "$ws" --family bogus --model m --prompt p --key-env ENGINE_HOST_E2E_KEY
usage_case "unknown permission mode" --workspace "$ws" --family messages --model m --prompt p \
  --key-env ENGINE_HOST_E2E_KEY --permission-mode sometimes

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "engine-host end to end: passed"
