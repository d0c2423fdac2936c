#!/usr/bin/env bash
# Starts the agent's test peers (backup server, management service, admin API)
# on 127.0.0.1 and prints their addresses. Arguments go to `ridover-refserver
# run`: --data DIR (default: a fresh temporary folder), --port, --mgmt-port,
# --admin-port (default 0: any free port). Builds the program first if needed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${RIDOVER_BUILD_DIR:-$root/build-peers}"
exe="$build/tools/refserver/ridover-refserver"
if [ ! -x "$exe" ]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target ridover_refserver -j "$(nproc)"
fi
exec "$exe" run "$@"
