#!/usr/bin/env bash
# Installs what is missing, builds the programs, and starts the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

for program in shell/LumoStudy indexer/TmIndexerApp printcapture/LumoStudyPrint urlhandler/TmUrlProtocolHandler; do
  if [[ -x "$build/$program" ]]; then
    if [[ "$program" == shell/LumoStudy ]]; then
      # The side-loaded import files books into the signed-in user's library: a first run has
      # no account, so the library starts empty.
      echo "LumoStudy starts on index.htm; no sample book is imported (importing needs a signed-in account)."
      exec "$build/$program" "$@"
    fi
    echo "built: $build/$program"
  fi
done
echo "The main program LumoStudy is not built yet; the programs listed above exist."
