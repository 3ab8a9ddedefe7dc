#!/usr/bin/env bash
# Builds Quenda (release) and starts it. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/bin/deckhost "$@"
