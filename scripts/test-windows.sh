#!/usr/bin/env bash
# The Windows stage: cross-builds Hushwave.exe and the engine, nn and audio test programs with
# scripts/build-windows.sh (dependencies from its cache when present), then runs them under Wine
# with a private prefix, next to the private PulseAudio server and Xvfb of scripts/services.sh:
#   - the GoogleTest programs, through CTest (Wine is the cross-build's emulator);
#   - Hushwave.exe --selftest with its output redirected to a file: the Linux program's two lines
#     (line ends aside) and exit status 0; with standard output closed, still exit status 0;
#   - the window on Xvfb: its texts, Start playing denoised audio into the cable, the hot-key from
#     another Wine window, the tray icon's menu (Show, Quit with exit status 0 and the icon gone);
#   - the running program's CPU use against the Linux program's, side by side in the same run;
#   - the program's make-up: the GUI subsystem, system DLLs only, the version strings, the seven
#     icon sizes, the manifest, and the zip's contents.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${HUSHWAVE_WIN_BUILD:-$root/build-win}
fmt() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
step() { echo "--- windows: $* ($(fmt $SECONDS))" >&2; }
failures=()
check() {  # check DESCRIPTION COMMAND...: runs the command, records a failure instead of stopping
    local what=$1
    shift
    if "$@"; then echo "ok: $what" >&2; else echo "FAILED: $what" >&2; failures+=("$what"); fi
}

step "build"
HUSHWAVE_WIN_TESTS=ON bash scripts/build-windows.sh
missing=()
for p in xvfb x11-utils xdotool imagemagick tesseract-ocr tesseract-ocr-eng python3-pytest pulseaudio pulseaudio-utils dbus icoutils pev unzip; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]} == 0)) || DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null

# The Linux program's self-test lines are the reference (the linux stage has usually built it).
step "the Linux program for the reference self-test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target hushwave -j2 >/dev/null

services=$(mktemp -d /tmp/hushwave-wine.XXXXXX)
stop_all() {
    WINEPREFIX=$services/wine wineserver -k 2>/dev/null || true
    bash "$root/scripts/services.sh" stop "$services"
    rm -rf "$services"
}
trap stop_all EXIT
bash scripts/services.sh start "$services"
# shellcheck disable=SC1091
. "$services/env"
# Windows programs choose their own audio driver (WASAPI, through Wine's PulseAudio driver).
unset SDL_AUDIODRIVER
export WINEPREFIX=$services/wine WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or HTML engine installers in the prefix

step "Wine prefix"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null 2>&1
wineserver -w

step "unit tests under Wine"
check "unit tests under Wine" ctest --test-dir "$build" --output-on-failure -j2 --timeout 900

step "self-test under Wine"
exe=$build/src/Hushwave.exe
build/src/hushwave --selftest >"$services/selftest-linux.txt"
status=0
wine "$exe" --selftest >"$services/selftest-wine.txt" 2>"$services/selftest-wine.err" || status=$?
tr -d '\r' <"$services/selftest-wine.txt" >"$services/selftest-wine-lf.txt"
cat "$services/selftest-wine.txt" >&2
check "self-test exit status 0 (was $status)" test "$status" -eq 0
check "self-test lines equal the Linux program's" cmp "$services/selftest-linux.txt" "$services/selftest-wine-lf.txt"
status=0
wine "$exe" --selftest >&- 2>/dev/null || status=$?
check "self-test with standard output closed: exit status 0 (was $status)" test "$status" -eq 0

step "the window under Wine"
# Screenshots read back with OCR, the cable's audio, the hot-key from another Wine window, the
# tray icon's menu (tests/app/test_window_wine.py). A skipped test counts as a failure here.
# HUSHWAVE_REPEAT=N runs them N times (each run is reported).
repeat=${HUSHWAVE_REPEAT:-1}
for ((run = 1; run <= repeat; run++)); do
    ((repeat == 1)) || step "the window under Wine, run $run of $repeat"
    HUSHWAVE_AUDIO_TESTS=1 HUSHWAVE_WINE_EXE=$exe /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
        tests/app/test_window_wine.py >"$services/window.txt" 2>&1 || true
    cat "$services/window.txt" >&2
    what="window, audio, hot-key and tray under Wine"
    ((repeat == 1)) || what="$what (run $run of $repeat)"
    check "$what" bash -c "grep -qE '^[0-9]+ passed' '$services/window.txt' && ! grep -qE 'failed|skipped|error' '$services/window.txt'"
done

step "CPU of the running program under Wine against the Linux program's"
# Both programs side by side, each engine, window shown and hidden, and stopped; fails when the
# Windows program uses more than three times the Linux one's CPU (tests/app/test_running_cpu_wine.py).
HUSHWAVE_AUDIO_TESTS=1 HUSHWAVE_WINE_EXE=$exe HUSHWAVE_EXE=$root/build/src/hushwave HUSHWAVE_FIGURES=$services/cpu-figures.txt \
    /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/app/test_running_cpu_wine.py >"$services/cpu.txt" 2>&1 || true
cat "$services/cpu.txt" "$services/cpu-figures.txt" >&2 2>/dev/null || true
check "running CPU under Wine within 3 times the Linux program's" bash -c "grep -qE '^[0-9]+ passed' '$services/cpu.txt' && ! grep -qE 'failed|skipped|error' '$services/cpu.txt'"

step "resources and make-up"
host=x86_64-w64-mingw32
check "GUI subsystem" bash -c "$host-objdump -p '$exe' | grep -q 'Subsystem.*(Windows GUI)'"
dlls=$($host-objdump -p "$exe" | awk '/DLL Name:/{print tolower($3)}' | sort -u | tr '\n' ' ')
echo "imports: $dlls" >&2
check "imports only system DLLs" bash -c "! grep -qE 'lib(stdc|gcc|winpthread)|sdl2|protobuf|archive|zlib' <<<'$dlls'"
wrestool -x --raw -t16 "$exe" >"$services/version.bin"
# The version block's strings are UTF-16, each key followed by its value; the runs of printable
# characters list them in order (with some stray ones from the binary headers).
version=$(/usr/bin/python3 -c 'import re, sys; print("|".join(re.findall("[ -~]+", open(sys.argv[1], "rb").read().decode("utf-16-le", "replace"))))' "$services/version.bin")
echo "version: $version" >&2
for pair in "FileDescription|Real-time microphone noise reducer" "FileVersion|1.0.0.0" "ProductName|Hushwave" \
            "InternalName|Hushwave" "OriginalFilename|Hushwave.exe" "ProductVersion|1.0.0.0"; do
    check "version string $pair" grep -qF "|$pair|" <<<"|$version|"
done
# The fixed block (VS_FIXEDFILEINFO, after its signature 0xFEEF04BD): file and product version.
fixed=$(/usr/bin/python3 -c 'import struct, sys; b = open(sys.argv[1], "rb").read(); i = b.index(bytes.fromhex("bd04effe")); v = struct.unpack_from("<6I", b, i); print("%d.%d.%d.%d %d.%d.%d.%d" % (v[2] >> 16, v[2] & 65535, v[3] >> 16, v[3] & 65535, v[4] >> 16, v[4] & 65535, v[5] >> 16, v[5] & 65535))' "$services/version.bin")
check "fixed file and product version 1.0.0.0 (was $fixed)" test "$fixed" = "1.0.0.0 1.0.0.0"
check "product version as peres reads it" bash -c "peres -v '$exe' 2>/dev/null | grep -qE 'Product Version:\s+1\.0\.0\.0'"
wrestool -x -t14 "$exe" >"$services/icon.ico"
sizes=$(icotool -l "$services/icon.ico" | sed -E 's/.*--width=([0-9]+).*--height=([0-9]+).*/\1x\2/' | sort -n | tr '\n' ' ')
echo "icon sizes: $sizes" >&2
check "seven icon sizes" test "$sizes" = "16x16 24x24 32x32 48x48 64x64 128x128 256x256 "
wrestool -x --raw -t24 "$exe" >"$services/manifest.xml"
check "manifest as written" cmp "$services/manifest.xml" src/platform/win32_hushwave.manifest
check "zip holds the program and the licences" bash -c \
    "unzip -Z1 '$build/Hushwave-windows-x64.zip' | sort | tr '\n' ' ' | grep -qx 'Hushwave/ Hushwave/Hushwave.exe Hushwave/THIRD-PARTY-LICENSES.txt '"

step "done"
if ((${#failures[@]})); then
    printf 'windows: failed: %s\n' "${failures[@]}" >&2
    exit 1
fi
