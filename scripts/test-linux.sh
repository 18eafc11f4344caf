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
# HUSHWAVE_REPEAT=N: the suites that talk to the sound server and the window run N times in all,
# each stopping at its first failure, to show that they do not fail by chance.
repeat=${HUSHWAVE_REPEAT:-1}
if ((repeat > 1)); then
    echo "test-linux: the sound-server and window suites $((repeat - 1)) more times (HUSHWAVE_REPEAT=$repeat)" >&2
    ctest --output-on-failure -R '^(AudioServer|MainAppServer|CableServer)\.|^window_end_to_end$' \
        --repeat until-fail:$((repeat - 1))
fi
