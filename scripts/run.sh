#!/usr/bin/env bash
# Builds the agent and runs it in console mode ("ridover debug") in a folder of
# its own, demo/agent/ under the repository. Ctrl-C ends it; `demo/agent/ridover
# stop` from another terminal asks it to stop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDOVER_BUILD_TESTS=OFF -DRIDOVER_BUILD_BENCH=OFF
cmake --build build-run --target ridover -j "$(nproc)"

mkdir -p demo/agent
chmod 700 demo/agent
install -m 0755 build-run/src/standalone/filesd/ridover demo/agent/ridover
echo "Agent folder: $PWD/demo/agent (log: demo/agent/ridover.log, state: demo/agent/.Fendro/)"
exec demo/agent/ridover debug
