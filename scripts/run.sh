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
      # A sample book for the first run needs the side-loaded import, which is not part of
      # this build yet: the library starts empty.
      echo "LumoStudy starts on index.htm; no sample book is imported (the side-loaded import is not built yet)."
      exec "$build/$program" "$@"
    fi
    echo "built: $build/$program"
  fi
done
echo "The main program LumoStudy is not built yet; the programs listed above exist."
