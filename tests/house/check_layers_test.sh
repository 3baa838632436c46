#!/usr/bin/env bash
# The layer check against small trees of its own: each fault it must find makes it fail, naming
# the fault; the same tree without the fault passes.
#   check_layers_test.sh CHECK_LAYERS
set -uo pipefail
check=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/check-layers.XXXXXX")
trap 'rm -rf "$root"' EXIT
status=0

lib() {  # lib FOLDER CALL
  mkdir -p "$root/$1"
  printf '%s\n' "$2" >"$root/$1/CMakeLists.txt"
}
base() {
  rm -rf "${root:?}"/*
  lib ui/runtime 'orvane_library(ui_runtime)'
  lib ui/bridge 'orvane_library(ui_bridge DEPS ui_runtime)'
  lib ui/dispatch 'orvane_library(ui_dispatch DEPS ui_bridge ui_runtime)'
  printf '#include "ui/bridge/b.h"\n' >"$root/ui/dispatch/d.cpp"
  printf '#pragma once\n' >"$root/ui/bridge/b.h"
  lib app/main 'target_link_libraries(orvane PRIVATE ui_dispatch)'
}
expect() {  # expect pass|fail WHAT [TEXT]
  local out rc=0
  out=$(python3 "$check" --root "$root" 2>&1) || rc=$?
  if [[ $1 == pass && $rc -ne 0 ]]; then echo "FAIL: $2: $out" >&2; status=1; fi
  if [[ $1 == fail ]] && { [[ $rc -eq 0 ]] || ! grep -qF -- "$3" <<<"$out"; }; then
    echo "FAIL: $2: expected a fault naming '$3', got rc=$rc: $out" >&2; status=1
  fi
}

base
expect pass "each library at its own level"

base
rm -rf "$root/ui/dispatch"
lib ui/runtime/dispatch 'orvane_library(ui_runtime_dispatch DEPS ui_bridge ui_runtime)'
expect fail "a library nested below a library it sits above" "sits between them"

base
lib ui/bridge/views 'orvane_library(ui_bridge_views DEPS ui_bridge)'
expect pass "a library nested in its parent's folder with nothing between"

base
printf '#include "ui/dispatch/d.h"\n' >"$root/ui/bridge/up.cpp"
expect fail "an include pointing up" "which ui_bridge does not depend on"

base
printf '// stand-in\n' >"$root/ui/bridge/program_for_testing.cpp"
expect fail "test code in a product library" "test code in the product library"

base
lib ui/dispatch 'orvane_library(ui_dispatch DEPS ui_bridge ui_runtime tests_ui_frame)'
expect fail "a product library linking test support" "links the test-support library"

base
printf '#include "tests/support/ui_canvas.h"\n' >"$root/ui/bridge/b2.h"
expect fail "a product header including a test header" "includes the test header"

exit "$status"
