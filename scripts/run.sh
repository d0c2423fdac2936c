#!/usr/bin/env bash
# The demo: builds the agent and its reference peers, starts the backup server
# and management service on 127.0.0.1 (data in demo/peers/), creates the demo
# account, and runs the agent in console mode ("ridover debug") in a folder of
# its own, demo/agent/, set up to trust the peers' CA and to log in with their
# bootstrap pair. Ctrl-C (or `demo/agent/ridover stop`) ends the agent; the
# peers stop with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDOVER_BUILD_TESTS=OFF -DRIDOVER_BUILD_BENCH=OFF >/dev/null
cmake --build build-run --target ridover ridover_refserver -j "$(nproc)"

backup_port=${RIDOVER_DEMO_BACKUP_PORT:-56100}
mgmt_port=${RIDOVER_DEMO_MGMT_PORT:-56443}
admin_port=${RIDOVER_DEMO_ADMIN_PORT:-56180}
peers=$root/demo/peers
agent=$root/demo/agent
mkdir -p "$peers" "$agent"
chmod 700 "$peers" "$agent"

build-run/tools/refserver/ridover-refserver run --data "$peers" --port "$backup_port" \
  --mgmt-port "$mgmt_port" --admin-port "$admin_port" > "$peers/addresses.txt" &
peers_pid=$!
trap 'kill "$peers_pid" 2>/dev/null || true; wait "$peers_pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 300); do
  grep -qx ready "$peers/addresses.txt" 2>/dev/null && break
  kill -0 "$peers_pid" 2>/dev/null || { cat "$peers/addresses.txt" >&2; echo "the peers did not start" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$peers/addresses.txt" || { echo "the peers did not start in time" >&2; exit 1; }
cat "$peers/addresses.txt"

# The demo account: login "demo", password "demo" (created once).
token=$(cat "$peers/admin.token")
curl -s -o /dev/null -H "Authorization: Bearer $token" \
  -d '{"login":"demo","password":"demo"}' "http://127.0.0.1:$admin_port/admin/accounts" || true

install -m 0755 build-run/src/standalone/filesd/ridover "$agent/ridover"
umask 077
cat > "$agent/ridover.settings.json" <<JSON
{"bootstrapCertFile": "$peers/pki/bootstrap-cert.pem",
 "bootstrapKeyFile": "$peers/pki/bootstrap-key.pem",
 "managementHost": "127.0.0.1:$mgmt_port"}
JSON

echo "Agent folder: $agent (log: ridover.log, state: .Fendro/); account demo/demo on 127.0.0.1:$backup_port"
# The agent verifies its peers against the system's trusted roots; the demo CA
# is added for this process only.
SSL_CERT_FILE="$peers/pki/ca.pem" "$agent/ridover" debug
