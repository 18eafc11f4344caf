#!/usr/bin/env bash
# Installs what building and running the program needs (scripts/packages-run.txt), builds it into
# build/ and runs it with the given arguments. Checks for a graphical session first, so a machine
# without one learns so at once instead of after the install and the build.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }

selftest=false
for a in "$@"; do [[ $a == --selftest ]] && selftest=true; done

# The window needs an X11 display (a desktop session; Wayland desktops provide one through
# XWayland). --selftest opens no window.
if ! $selftest; then
    problem=""
    if [[ -z ${DISPLAY:-} ]]; then
        problem="DISPLAY is not set: this shell is not inside a graphical desktop session"
        [[ -n ${WAYLAND_DISPLAY:-} ]] && problem="only Wayland is available (WAYLAND_DISPLAY=$WAYLAND_DISPLAY, no DISPLAY); Hushwave needs X11, which XWayland provides"
    elif [[ $DISPLAY =~ ^:([0-9]+) ]] && [[ ! -S /tmp/.X11-unix/X${BASH_REMATCH[1]} ]]; then
        problem="DISPLAY=$DISPLAY names an X server that is not running (no /tmp/.X11-unix/X${BASH_REMATCH[1]})"
    fi
    if [[ -n $problem ]]; then
        say "cannot show the window: $problem."
        say "Run this from a terminal of a desktop session (as root keep its variables: sudo -E bash scripts/run.sh),"
        say "or check the build without a window: bash scripts/run.sh --selftest"
        exit 1
    fi
    # Without a sound server the program starts but lists no devices: say so, and go on.
    runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
    if [[ -z ${PULSE_SERVER:-} && ! -S $runtime/pulse/native ]]; then
        say "note: no sound server found at $runtime/pulse/native (PulseAudio, or PipeWire with pipewire-pulse);"
        say "      the window will open but list no audio devices. Under sudo, use sudo -E so XDG_RUNTIME_DIR is kept."
    fi
fi

t0=$SECONDS
say "step 1/3: Debian packages (scripts/packages-run.txt)"
bash scripts/install-deps.sh run

say "step 2/3: configuring the build in build/"
log=$(mktemp /tmp/hushwave-build.XXXXXX.log)
if ! cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHUSHWAVE_BUILD_TESTS=OFF -DHUSHWAVE_BUILD_BENCH=OFF \
    -DHUSHWAVE_BUILD_DEV_TOOLS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi

say "step 3/3: building the program and hushwave-cable with $(nproc) jobs (the first build takes minutes)"
# make prints "[ 42%] ..." lines; show each new tenth as it comes (a shell loop: Debian's default
# awk, mawk, holds back what it reads from a pipe), keep the rest for when something fails.
show_progress() {
    local shown=-1 line step
    while IFS= read -r line; do
        [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
        step=$((BASH_REMATCH[1] / 10 * 10))
        ((step > shown)) || continue
        shown=$step
        printf 'run.sh: build %3d%%\n' "$step" >&2
    done
}
set +e
cmake --build build -j"$(nproc)" --target hushwave hushwave-cable 2>&1 | tee -a "$log" | show_progress
status=${PIPESTATUS[0]}
set -e
if ((status != 0)); then
    say "the build failed; the end of its output:"
    grep -v '^\[ *[0-9]*%\]' "$log" | tail -n 40 >&2
    exit "$status"
fi
rm -f "$log"
say "ready after $((SECONDS - t0)) s (the virtual cable: build/tools/hushwave-cable create); starting build/src/hushwave $*"
exec build/src/hushwave "$@"
