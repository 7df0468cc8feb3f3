#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages only when missing), builds, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/setup.sh
ensure_packages
configure_and_build

cd build
ctest --output-on-failure -j "$(nproc)" "$@"
