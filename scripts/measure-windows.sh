#!/usr/bin/env bash
# Measures the Windows program under Wine next to the Linux one, on this machine:
#   - per-frame CPU cost of both engines: bench/frame_cost.cpp built for Linux and for Windows, run
#     one after the other;
#   - Hushwave.exe: file size, start to first drawn frame (the window shows the panel: many colours
#     in a screenshot);
#   - CPU use of the Windows program and of the Linux one side by side, each from its process's own
#     CPU time over CPU_S seconds: stopped, then running with each engine, window shown and hidden
#     (tests/app/test_running_cpu_wine.py; Wine's wineserver beside them).
# Builds in a directory of its own outside the checkout ($HUSHWAVE_MEASURE_BUILD, else a temporary one,
# removed at the end), with the dependencies of scripts/build-windows.sh under $HUSHWAVE_CACHE, and
# runs on private services (scripts/services.sh: a free X display, its own sound server and Wine
# prefix), so that it can run beside other jobs and from a read-only checkout.
# Usage: scripts/measure-windows.sh [FRAMES] [CPU_S]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-1000}
cpu_s=${2:-20}
export HUSHWAVE_CACHE=${HUSHWAVE_CACHE:-/var/cache/hushwave}
jobs=${HUSHWAVE_JOBS:-2}

if [[ -n ${HUSHWAVE_MEASURE_BUILD:-} ]]; then
    work=$HUSHWAVE_MEASURE_BUILD
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/hushwave-measure-build.XXXXXX)
fi
services=$(mktemp -d /tmp/hushwave-measure.XXXXXX)
stop_all() {
    [[ -n ${app:-} ]] && kill "$app" 2>/dev/null
    WINEPREFIX=$services/wine wineserver -k 2>/dev/null || true
    bash "$root/scripts/services.sh" stop "$services"
    rm -rf "$services"
    [[ -z ${HUSHWAVE_MEASURE_BUILD:-} ]] && rm -rf "$work"
    return 0
}
trap stop_all EXIT

if command -v ccache >/dev/null && [[ -w $HUSHWAVE_CACHE ]]; then
    mkdir -p "$HUSHWAVE_CACHE/ccache"
    export CCACHE_DIR=${CCACHE_DIR:-$HUSHWAVE_CACHE/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
echo "== building in $work" >&2
HUSHWAVE_WIN_BUILD=$work/win HUSHWAVE_JOBS=$jobs bash "$root/scripts/build-windows.sh" >"$work/build-windows.log" 2>&1 ||
    { tail -30 "$work/build-windows.log"; exit 1; }
cmake -S "$root" -B "$work/win" -DHUSHWAVE_BUILD_BENCH=ON >/dev/null
cmake --build "$work/win" --target hushwave_frame_cost -j"$jobs" >/dev/null
cmake -S "$root" -B "$work/linux" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/linux" --target hushwave hushwave_frame_cost -j"$jobs" >/dev/null
exe=$work/win/src/Hushwave.exe

bash "$root/scripts/services.sh" start "$services" 2>/dev/null
# shellcheck disable=SC1091
. "$services/env"
unset SDL_AUDIODRIVER
export WINEPREFIX=$services/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null 2>&1
wineserver -w

echo "== per-frame CPU, $frames frames"
echo "linux: $("$work/linux/bench/hushwave_frame_cost" "$frames" | tr '\n' ';')"
echo "wine:  $(wine "$work/win/bench/hushwave_frame_cost.exe" "$frames" | tr -d '\r' | tr '\n' ';')"

echo "== Hushwave.exe"
echo "size: $(stat -c %s "$exe") bytes (stripped in the zip: $(unzip -lv "$work/win/Hushwave-windows-x64.zip" | awk '/Hushwave.exe/{print $1}') bytes)"
t0=$(date +%s.%N)
wine "$exe" >/dev/null 2>&1 &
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
kill "$app" 2>/dev/null || true
app=""
wineserver -k 2>/dev/null || true
wineserver -w

echo "== CPU over $cpu_s s, % of one core (the Windows program under Wine beside the Linux one)"
figures=$services/figures.txt
HUSHWAVE_AUDIO_TESTS=1 HUSHWAVE_EXE=$work/linux/src/hushwave HUSHWAVE_WINE_EXE=$exe HUSHWAVE_CPU_SECONDS=$cpu_s \
    HUSHWAVE_FIGURES=$figures PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "$root/tests/app/test_running_cpu_wine.py" >"$services/cpu.txt" 2>&1 || { cat "$services/cpu.txt"; }
sed 's/^cpu //' "$figures" 2>/dev/null || echo "no CPU figures (see above)"
