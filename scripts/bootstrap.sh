#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libxml2-dev libprotobuf-dev protobuf-compiler libjsoncpp-dev
  zlib1g-dev libdeflate-dev libminizip-dev libhunspell-dev hunspell-en-us libstemmer-dev
  libssl-dev libcurl4-openssl-dev
  libmupdf-dev mupdf-tools libmujs-dev libgumbo-dev libjbig2dec0-dev libopenjp2-7-dev
  libharfbuzz-dev libfreetype-dev libjpeg-dev libpng-dev
  libespeak-ng-dev libgs-dev libcups2-dev poppler-utils cups cups-client cups-bsd
  libjavascriptcoregtk-4.1-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libxtst-dev xdg-utils clang libclang-rt-14-dev clang-format
  wordnet-base
  live-manual-epub live-manual-pdf
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" 2>/dev/null | grep -x 'Status: install ok installed' >/dev/null || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
