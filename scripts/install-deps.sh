#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# reference peers need. Safe to run again: packages already present are kept.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libssl-dev openssl ca-certificates
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev
  libcpp-httplib-dev
  libhttp-parser-dev
  libre2-dev
  libicu-dev
  libcrypt-dev
  libcbor-dev
  libsqlite3-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libclang-rt-14-dev
  curl procps
  xfsprogs
  wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
