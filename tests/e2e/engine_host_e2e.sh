#!/usr/bin/env bash
# engine-host against fake-provider on the engine_host scenario (a Read of notes.txt, then
# text): the run events come out as JSON lines in their order, the result line last with
# status 0 and stop reason 1; the request carries the system prompt; with --journal the
# Session's tool-observation journal under $HOME/.quarniks (never in the workspace) holds
# run_started and run_finished; usage errors exit 2.
#   engine_host_e2e.sh FAKE_PROVIDER ENGINE_HOST SCENARIO_DIR
set -uo pipefail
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
[[ $(tail -n 1 "$work/out") == '{"status":0,"stop_reason":1,"checkpoint_state":0,"error":""}' ]] ||
  fail "result line: $(tail -n 1 "$work/out")"

# The system prompt as the provider received it (the log holds the body as a JSON string).
grep -q -F '\"system\":\"You are Quarnik, a local CLI agent for software engineering.' "$work/requests.jsonl" ||
  grep -q -F '\"system\":[{\"type\":\"text\",\"text\":\"You are Quarnik, a local CLI agent for software engineering.' \
    "$work/requests.jsonl" ||
  fail "the system prompt does not begin as it should"
grep -q -F ' - Platform: linux' "$work/requests.jsonl" || fail "the system prompt names no Linux platform"

# The Session's journal.
journal=$(find "$HOME/.quarniks/duvadavaz/sessions" -name tool-observations.jsonl 2>/dev/null | head -n 1)
[[ ! -e $ws/.quarniks ]] || fail "the engine kept state inside the workspace: $(find "$ws/.quarniks" | head)"
if [[ -z $journal ]]; then
  fail "no tool-observations.jsonl under $HOME/.quarniks"
else
  grep -q '"run_started"' "$journal" || fail "journal without run_started"
  grep -q '"run_finished"' "$journal" || fail "journal without run_finished"
  grep '"run_finished"' "$journal" | grep -q '"end_turn"' || fail "run_finished is not end_turn"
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

# Usage errors: exit status 2.
usage_case() {
  local what=$1
  shift
  "$host" "$@" >/dev/null 2>"$work/err"
  local status=$?
  [[ $status -eq 2 ]] || fail "$what: exit status $status"
}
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
