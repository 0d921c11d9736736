#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, and runs every test; then runs
# every test again on an optimised build as users get it, compiles every library with clang, and
# runs the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
# The three build trees take about 4.5 GB together; a full disk shows only as a compiler crash.
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [[ -n "$free_kb" && "$free_kb" -lt $((6 * 1024 * 1024)) ]]; then
  echo "test.sh: only $((free_kb / 1024)) MB free here; the build trees need about 4.5 GB" >&2
fi

build=build/test
jobs=${JOBS:-$(nproc)}
# Shared libraries: each test program links one instrumented copy of every library, a third of the
# disk a static tree takes.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON -DLUMO_TESTS=ON -DLUMO_BENCH=ON \
  -DLUMO_SHARED_LIBS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

# The whole suite again on the optimised build (as scripts/run.sh makes it, with the tests):
# uninitialised values, undefined behaviour, inlining and timing show differently there. What only
# the sanitizer tree can check (the largest allocation a hostile book makes, seen through the
# sanitizer's hooks) the test checks only where the hooks are. OPTIMISED_TESTS, a CTest regular
# expression, narrows it by hand (an empty one runs nothing).
optimised=build/optimised
OPTIMISED_TESTS=${OPTIMISED_TESTS-.}
# Line tables only: the code run.sh's build makes, in a fraction of the disk space.
cmake -S . -B "$optimised" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$optimised" -j "$jobs"
if [[ -n "$OPTIMISED_TESTS" ]]; then
  ctest --test-dir "$optimised" --output-on-failure -j "$jobs" --no-tests=error -R "$OPTIMISED_TESTS"
fi

# clang: every library compiles (so a construct only gcc accepts cannot come back), and the index
# file decoder's fuzz target links, for a short bounded run (longer by hand: FUZZ_SECONDS=600).
fuzz=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=ON -DLUMO_FUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
fuzz_targets=(index_file_fuzz)
cmake --build "$fuzz" -j "$jobs" --target lumo_libraries "${fuzz_targets[@]}"
mkdir -p "$fuzz/corpus"
INDEX_FUZZ_SEED="$fuzz/corpus/seed.tmx" "$fuzz/indexfile/index_file_fuzz" "$fuzz/corpus" \
  -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -artifact_prefix="$fuzz/" -print_final_stats=1 2>"$fuzz/fuzz.log" ||
  { tail -40 "$fuzz/fuzz.log"; exit 1; }
echo "index_file_fuzz: $(grep -c . "$fuzz/corpus"/* 2>/dev/null | wc -l) corpus entries, no finding"

# The hostile-input fuzz targets, a few seconds each on small generated corpora (longer by hand:
# FUZZ_TARGET_SECONDS=300). Each writes its own seeds into its corpus folder first.
cmake --build "$fuzz" -j "$jobs" --target book_open_fuzz zip_fuzz markup_fuzz envelope_fuzz answer_fuzz
for spec in library/book_open_fuzz:BOOK_FUZZ_SEEDS reader/zip_fuzz:ZIP_FUZZ_SEEDS \
  reader/markup_fuzz:MARKUP_FUZZ_SEEDS cloud/envelope_fuzz:ENVELOPE_FUZZ_SEED \
  legacyclient/answer_fuzz:ANSWER_FUZZ_SEEDS; do
  target=${spec%%:*}
  name=${target##*/}
  seedvar=${spec##*:}
  corpus="$fuzz/corpus-$name"
  mkdir -p "$corpus"
  if [ "$seedvar" = ENVELOPE_FUZZ_SEED ]; then seed="$corpus/seed.bin"; else seed="$corpus"; fi
  scratch="$fuzz/scratch-$name"
  rm -rf "$scratch" && mkdir -p "$scratch"
  env "$seedvar=$seed" TMPDIR="$scratch" "$fuzz/$target" "$corpus" -max_total_time="${FUZZ_TARGET_SECONDS:-8}" \
    -timeout=10 -rss_limit_mb=3072 -max_len=262144 -artifact_prefix="$fuzz/$name-" -print_final_stats=1 \
    2>"$fuzz/$name.log" || { tail -40 "$fuzz/$name.log"; exit 1; }
  rm -rf "$scratch"
  echo "$name: $(ls "$corpus" | wc -l) corpus entries, no finding"
done
