#!/usr/bin/env bash
# Builds Quenda (release) and starts it. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
# Until the surface scripts open the engine link themselves, deckhost is told to start the
# engine at once (QUENDA_CONNECT, the scripts' host.connect text).
export QUENDA_CONNECT="${QUENDA_CONNECT-engine:}"
exec build/release/bin/deckhost "$@"
