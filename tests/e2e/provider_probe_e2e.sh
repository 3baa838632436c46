#!/usr/bin/env bash
# provider-probe against fake-provider, one wire family at a time: each family's recorded
# stream comes out as its event lines and a last stop-reason line, with exit status 0; the
# request carries what the family's endpoint needs; failures come out as the error's name.
#   provider_probe_e2e.sh FAKE_PROVIDER PROVIDER_PROBE SCENARIO_DIR
set -uo pipefail
fake=${1:?fake-provider program}
probe=${2:?provider-probe program}
scenarios=${3:?scenario folder}

source "$(dirname "${BASH_SOURCE[0]}")/fake_provider_server.sh"
e2e_work_dir probe-e2e

failures=0
fail() {
  echo "FAIL [$family]: $*" >&2
  failures=$((failures + 1))
}

has_line_prefix() {
  local prefix=$1
  while IFS= read -r line; do
    [[ $line == "$prefix"* ]] && return 0
  done <"$work/out"
  fail "no line starting $prefix; output was:"$'\n'"$(cat "$work/out")"
}

export PROBE_E2E_KEY="e2e-key-0123456789"

run_family() {
  family=$1
  local scenario=$2 path=$3 model=$4
  shift 4
  start_server "$scenario" || return
  "$probe" --family "$family" --base-url "http://127.0.0.1:$port$path" --model "$model" \
    --prompt "Where is the entry point?" --key-env PROBE_E2E_KEY >"$work/out" 2>"$work/err"
  local rc=$?
  [[ $rc -eq 0 ]] || fail "exit status $rc: $(cat "$work/err")"
  for prefix in "$@"; do has_line_prefix "$prefix"; done
  [[ $(tail -n 1 "$work/out") == '{"stop_reason":"'* ]] ||
    fail "last line is not the stop line: $(tail -n 1 "$work/out")"
  # The key travels in a request header only, never in what the probe prints.
  if grep -q -F "$PROBE_E2E_KEY" "$work/out" "$work/err"; then fail "the key was printed"; fi
}

run_family messages probe_messages.json /v1/messages zoziri-sonnet-4-5 \
  '{"type":"usage",' '{"type":"thinking","text":"The user wants the entry point' \
  '{"type":"text","text":"I'"'"'ll read' '{"type":"tool_use_start","id":"toolu_' '{"type":"done"}'
[[ $(tail -n 1 "$work/out") == '{"stop_reason":"tool_use",'* ]] || fail "stop reason not tool_use"
grep -q -F '"target":"/v1/messages"' "$work/requests.jsonl" || fail "request target"
stop_server

run_family chat probe_chat.json /v1/chat/completions gpt-5-mini \
  '{"type":"tool_use_start","id":"call_a","name":"Read"' '{"type":"usage",'
stop_server

run_family responses probe_responses.json /v1/responses gpt-5-mini \
  '{"type":"reasoning_item",' '{"type":"text",' '{"type":"tool_use_start",'
stop_server

run_family gemini probe_gemini.json "" gemini-2.5-flash \
  '{"type":"text","text":"I will read \"src/main.cpp\" first."}' \
  '{"type":"tool_use_start","id":"call_' '{"type":"usage","input_tokens":20,'
[[ $(tail -n 1 "$work/out") == '{"stop_reason":"end_turn",'* ]] || fail "stop reason not end_turn"
grep -q -F '"target":"/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"' \
  "$work/requests.jsonl" || fail "request target: $(cat "$work/requests.jsonl")"
grep -q -F "[\"x-goog-api-key\",\"$PROBE_E2E_KEY\"]" "$work/requests.jsonl" ||
  fail "no x-goog-api-key header"
# The scenario's one answer is used up: the next request is refused, and the probe says how.
"$probe" --family gemini --base-url "http://127.0.0.1:$port" --model gemini-2.5-flash \
  --prompt again --key-env PROBE_E2E_KEY >"$work/out" 2>"$work/err"
rc=$?
[[ $rc -eq 1 ]] || fail "refused request: exit status $rc"
grep -q -x -F "provider-probe: RequestFailed" "$work/err" || fail "error name: $(cat "$work/err")"
stop_server

family=arguments
"$probe" --help >"$work/out" 2>&1 || fail "--help exit status"
grep -q -F "the complete endpoint URL" "$work/out" || fail "--help says nothing of --base-url"
grep -q -F "gemini: the scheme and host only" "$work/out" || fail "--help says nothing of gemini"
"$probe" --family gemini --base-url http://127.0.0.1:9 --model m --prompt p \
  --key-env PROBE_E2E_UNSET_VARIABLE >/dev/null 2>"$work/err"
[[ $? -eq 2 ]] || fail "a missing key variable is not a usage error"
"$probe" --family bogus --base-url x --model m --prompt p --key-env PROBE_E2E_KEY \
  >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "an unknown family is not a usage error"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "provider-probe end to end: every family passed"
