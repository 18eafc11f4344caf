#!/usr/bin/env bash
# Measures the Windows program under Wine next to the Linux one, on this machine:
#   - per-frame CPU cost of both engines: bench/frame_cost.cpp built for Linux (build/) and for
#     Windows (build-win/), run one after the other;
#   - Hushwave.exe: file size, start to first drawn frame (the window shows the panel: many colours
#     in a screenshot), CPU use while idle (process plus its wineserver, over IDLE_S seconds).
# Needs scripts/build-windows.sh to have run. Usage: scripts/measure-windows.sh [FRAMES] [IDLE_S]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${HUSHWAVE_WIN_BUILD:-$root/build-win}
frames=${1:-1000}
idle_s=${2:-30}
deps=$(ls -d /var/cache/hushwave/win-deps-*/ | head -1)
export HUSHWAVE_WIN_DEPS=${deps%/}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target hushwave_frame_cost -j2 >/dev/null
cmake -S . -B "$build" -DHUSHWAVE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target hushwave_frame_cost -j2 >/dev/null

services=$(mktemp -d /tmp/hushwave-measure.XXXXXX)
stop_all() {
    [[ -n ${app:-} ]] && kill "$app" 2>/dev/null
    WINEPREFIX=$services/wine wineserver -k 2>/dev/null || true
    bash "$root/scripts/services.sh" stop "$services"
    rm -rf "$services"
}
trap stop_all EXIT
bash scripts/services.sh start "$services" 2>/dev/null
# shellcheck disable=SC1091
. "$services/env"
unset SDL_AUDIODRIVER
export WINEPREFIX=$services/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null 2>&1
wineserver -w

echo "== per-frame CPU, $frames frames"
echo "linux: $(build/bench/hushwave_frame_cost "$frames" | tr '\n' ';')"
echo "wine:  $(wine "$build/bench/hushwave_frame_cost.exe" "$frames" | tr -d '\r' | tr '\n' ';')"

echo "== Hushwave.exe"
echo "size: $(stat -c %s "$build/src/Hushwave.exe") bytes (stripped in the zip: $(unzip -lv "$build/Hushwave-windows-x64.zip" | awk '/Hushwave.exe/{print $1}') bytes)"
t0=$(date +%s.%N)
wine "$build/src/Hushwave.exe" >/dev/null 2>&1 &
app=$!
first=""
for _ in $(seq 600); do
    win=$(xdotool search --onlyvisible --name '^Hushwave$' 2>/dev/null | head -1 || true)
    if [[ -n $win ]]; then
        colours=$(import -window "$win" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0)
        if ((colours > 40)); then first=$(date +%s.%N); break; fi
    fi
    sleep 0.05
done
[[ -n $first ]] && echo "start to first frame: $(echo "$first - $t0" | bc) s" || echo "no frame seen in 30 s"
sleep 5
# This prefix's wineserver (other Wine sessions may run on the machine).
wineserver_pid=""
for p in $(pgrep -x wineserver || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && wineserver_pid=$p
done
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
a0=$(ticks "$app"); s0=$( [[ -n $wineserver_pid ]] && ticks "$wineserver_pid" || echo 0)
sleep "$idle_s"
a1=$(ticks "$app"); s1=$( [[ -n $wineserver_pid ]] && ticks "$wineserver_pid" || echo 0)
echo "idle CPU over ${idle_s} s: program $(echo "scale=2; 100 * ($a1 - $a0) / $hz / $idle_s" | bc) %, wineserver $(echo "scale=2; 100 * ($s1 - $s0) / $hz / $idle_s" | bc) % of one core"
