#!/usr/bin/env bash
# The Linux suite: builds everything into build/, starts the services the tests talk to (a private
# PulseAudio server with virtual devices, Xvfb, a D-Bus session bus) and runs every test (C++ and
# Python) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Explicit, since scripts/run.sh configures the same build/ without the tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHUSHWAVE_BUILD_TESTS=ON -DHUSHWAVE_BUILD_BENCH=ON -DHUSHWAVE_BUILD_DEV_TOOLS=ON
cmake --build build -j"$(nproc)"

root=$(pwd)
services=$(mktemp -d /tmp/hushwave-services.XXXXXX)
trap 'bash "$root/scripts/services.sh" stop "$services"; rm -rf "$services"' EXIT
bash scripts/services.sh start "$services"
# shellcheck disable=SC1091
. "$services/env"
export HUSHWAVE_AUDIO_TESTS=1  # the sound-server tests run, and fail when the server is unreachable

cd build
ctest --output-on-failure -j"$(nproc)"
