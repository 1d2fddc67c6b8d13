#!/usr/bin/env bash
# scripts/check-layers on a scratch tree: passes when clean, fails on a planted upward include
# (in src/ and in tests/) and on an include of an unknown folder, naming the file and line; and
# within a folder with floors of its own (src/sync/layers.txt), on a subfolder including one above
# it or beside it on its floor, on a subfolder on no floor and on a loose file.
set -euo pipefail
check="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/src/core" "$scratch/src/db" "$scratch/src/app" "$scratch/tests/db" "$scratch/tests/support"
printf '# bottom to top\ncore\ndb\nsync\napp\n' >"$scratch/src/layers.txt"
mkdir -p "$scratch/src/sync/keys" "$scratch/src/sync/notes" "$scratch/src/sync/pictures" "$scratch/src/sync/round"
printf '# bottom to top\nkeys\nnotes pictures\nround\n' >"$scratch/src/sync/layers.txt"
printf '#pragma once\n#include "db/db.hpp"\n' >"$scratch/src/sync/keys/keys.hpp"
printf '#include "sync/keys/keys.hpp"\n#include "sync/notes/note.hpp"\n' >"$scratch/src/sync/notes/note.cpp"
printf '#include "sync/keys/keys.hpp"\n' >"$scratch/src/sync/pictures/pic.cpp"
printf '#include "sync/notes/note.hpp"\n#include "sync/pictures/pic.hpp"\n' >"$scratch/src/sync/round/round.cpp"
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

# Sync's floors: nothing up, nothing beside on the same floor, no folder off the floors, no loose file.
printf '#include "sync/round/round.hpp"\n' >>"$scratch/src/sync/keys/keys.hpp"
expect_failure "src/sync/keys/keys.hpp:3: sync/keys includes sync/round, which is above it"
printf '#pragma once\n#include "db/db.hpp"\n' >"$scratch/src/sync/keys/keys.hpp"

printf '#include "sync/pictures/pic.hpp"\n' >>"$scratch/src/sync/notes/note.cpp"
expect_failure "src/sync/notes/note.cpp:3: sync/notes includes sync/pictures, which shares its floor"
printf '#include "sync/keys/keys.hpp"\n' >"$scratch/src/sync/notes/note.cpp"

mkdir -p "$scratch/src/sync/extra"
printf '#include "sync/keys/keys.hpp"\n' >"$scratch/src/sync/extra/extra.cpp"
expect_failure "src/sync/extra/extra.cpp: sync/extra is on none of the floors"
rm -r "$scratch/src/sync/extra"

printf '#pragma once\n' >"$scratch/src/sync/loose.hpp"
expect_failure "src/sync/loose.hpp: lies loose in src/sync"
printf '#include "sync/loose.hpp"\n' >>"$scratch/src/sync/round/round.cpp"
expect_failure "src/sync/round/round.cpp:3: sync/round includes a loose file of sync"
rm "$scratch/src/sync/loose.hpp"
printf '#include "sync/notes/note.hpp"\n' >"$scratch/src/sync/round/round.cpp"

"$check" "$scratch" >/dev/null || fail "the repaired tree did not pass"
echo "check-layers: scratch tree checks passed"
