#!/usr/bin/env bash
# Installs what is missing, builds the programs, starts the embedded cloud service and then the
# main program; the service stops when the program exits.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

program="$build/shell/LumoStudy"
for other in indexer/TmIndexerApp printcapture/LumoStudyPrint urlhandler/TmUrlProtocolHandler; do
  [[ -x "$build/$other" ]] && echo "built: $build/$other"
done
if [[ ! -x "$program" ]]; then
  echo "The main program LumoStudy is not built yet; the programs listed above exist."
  exit 1
fi

# The service keeps its state in the user's data folder, so a second run finds the same
# accounts, books and synced records. LUMO_CLOUDSIM_PORT, LUMO_CLOUDSIM_PLAIN_PORT (the plain-http
# port of the product page and analytics, which the client asks for over plain http) and
# LUMO_CLOUDSIM_SNTP_PORT choose its ports.
service_data="${XDG_DATA_HOME:-$HOME/.local/share}/LumoStudy/cloudsim"
mkdir -p "$service_data"
chmod 700 "$service_data"
port="${LUMO_CLOUDSIM_PORT:-47843}"
plain_port="${LUMO_CLOUDSIM_PLAIN_PORT:-47844}"
sntp_port="${LUMO_CLOUDSIM_SNTP_PORT:-47123}"
ready_file="$(mktemp)"
"$build/cloudsim/tm-cloudsim" --data "$service_data" --port "$port" --plain-port "$plain_port" \
  --sntp-port "$sntp_port" --tls \
  --configure-client >"$ready_file" 2>>"$service_data/cloudsim.log" &
service_pid=$!
stop_service() {
  kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -f "$ready_file"
}
trap stop_service EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 300); do
  grep -q '^ready ' "$ready_file" && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "tm-cloudsim did not start (see $service_data/cloudsim.log):"
    tail -n 5 "$service_data/cloudsim.log"
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^ready ' "$ready_file"; then
  echo "tm-cloudsim is not ready after 30 seconds (see $service_data/cloudsim.log)."
  exit 1
fi

read -r _ demo_email demo_password < <(grep '^demo-account ' "$ready_file")
if grep -q '^client-settings kept ' "$ready_file"; then
  echo "LumoStudy uses the service host of your settings ($(sed -n 's/^client-settings kept //p' "$ready_file"));"
  echo "the embedded service runs beside it on 127.0.0.1:$port."
else
  echo "The embedded cloud service runs on https://127.0.0.1:$port, its product page and analytics"
  echo "on http://127.0.0.1:$plain_port (data: $service_data)."
fi
echo "Demo account: e-mail $demo_email, password $demo_password"

"$program" "$@"
