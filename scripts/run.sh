#!/usr/bin/env bash
# Installs what is missing, builds Tidemark and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

if [ ! -x build/release/app/tidemark ]; then
  echo "The desktop program is not built yet: only the SDK and its tests exist so far."
  exit 0
fi
exec build/release/app/tidemark "$@"
