#!/usr/bin/env bash
# scripts/check-layers on a scratch tree: passes when clean, fails on a planted upward include
# (in src/ and in tests/) and on an include of an unknown folder, naming the file and line.
set -euo pipefail
check="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/src/core" "$scratch/src/db" "$scratch/src/app" "$scratch/tests/db" "$scratch/tests/support"
printf '# bottom to top\ncore\ndb\napp\n' >"$scratch/src/layers.txt"
printf '#pragma once\n' >"$scratch/src/core/hex.hpp"
printf '#include "core/hex.hpp"\n#include <vector>\n' >"$scratch/src/db/db.cpp"
printf '#include "db/db.hpp"\n#include "core/hex.hpp"\n' >"$scratch/src/app/app.cpp"
printf '#include "db/db.hpp"\n#include "support/error_of.hpp"\n#include "fakes/http_server.hpp"\n' >"$scratch/tests/db/db_test.cpp"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_failure() {  # file:line the output must name
  local out status=0
  out="$("$check" "$scratch" 2>&1)" || status=$?
  [ "$status" -eq 1 ] || fail "expected exit 1, got $status: $out"
  grep -qF "$1" <<<"$out" || fail "expected '$1' in: $out"
}

"$check" "$scratch" >/dev/null || fail "the clean tree did not pass"

printf '#include "app/app.hpp"\n' >>"$scratch/src/db/db.cpp"
expect_failure "src/db/db.cpp:3: db includes app"
printf '#include "core/hex.hpp"\n#include <vector>\n' >"$scratch/src/db/db.cpp"

printf '#include "app/app.hpp"\n' >>"$scratch/tests/db/db_test.cpp"
expect_failure "tests/db/db_test.cpp:4: db includes app"
printf '#include "db/db.hpp"\n' >"$scratch/tests/db/db_test.cpp"

printf '#include "nowhere/thing.hpp"\n' >>"$scratch/src/core/hex.hpp"
expect_failure "src/core/hex.hpp:2: core includes unknown folder nowhere"
printf '#pragma once\n' >"$scratch/src/core/hex.hpp"

# src/ may not use the test-only folders.
printf '#include "support/error_of.hpp"\n' >>"$scratch/src/app/app.cpp"
expect_failure "src/app/app.cpp:3: app includes unknown folder support"
printf '#include "db/db.hpp"\n' >"$scratch/src/app/app.cpp"

"$check" "$scratch" >/dev/null || fail "the repaired tree did not pass"
echo "check-layers: scratch tree checks passed"
