#!/usr/bin/env bash
# The test suites under sanitizers, built with clang 16:
#   build-asan/  every unit and integration suite under AddressSanitizer (leaks included) and
#                UndefinedBehaviorSanitizer; the allocation-counting tests are left out, since they
#                replace malloc themselves
#   build-tsan/  the audio pipeline and denoise worker suites under ThreadSanitizer
# Any report fails the run (halt_on_error). Starts the services of scripts/services.sh for the
# integration tests, as scripts/test-linux.sh does. ccache (when installed) keeps warm runs short.
#
#   bash scripts/test-sanitizers.sh [asan|tsan]...     default: both
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
root=$(pwd)
wanted=${*:-asan tsan}

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$root
fi
jobs=$(nproc)

# -O1 with line tables only: what the sanitizers' own documentation recommends for readable stacks
# (file and line), and far quicker to compile than the build type's -O2 with full debug information.
configure() {  # configure DIR FLAGS
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
        "${launcher[@]}" -DHUSHWAVE_BUILD_BENCH=OFF -DHUSHWAVE_ALLOC_TESTS=OFF \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
        -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
}

services=$(mktemp -d /tmp/hushwave-services.XXXXXX)
trap 'bash "$root/scripts/services.sh" stop "$services"; rm -rf "$services"' EXIT
started=0
start_services() {
    ((started)) && return
    bash scripts/services.sh start "$services"
    # shellcheck disable=SC1091
    . "$services/env"
    export HUSHWAVE_AUDIO_TESTS=1
    started=1
}

status=0
common="-fno-omit-frame-pointer"
# Reports with file and line; leaks of libraries that are not ours are listed, with the reason, in
# tests/sanitizers/lsan.supp.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[[ -x $symbolizer ]] || symbolizer=$(command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=$symbolizer
export TSAN_OPTIONS="external_symbolizer_path=$symbolizer:suppressions=$root/tests/sanitizers/tsan.supp"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
if [[ " $wanted " == *" asan "* ]]; then
    t=$SECONDS
    configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined $common"
    cmake --build build-asan -j"$jobs" >build-asan.log 2>&1 || { tail -50 build-asan.log; exit 1; }
    echo "sanitizers: asan+ubsan build $((SECONDS - t)) s" >&2
    start_services
    t=$SECONDS
    # train_python runs no C++; it is the Linux stage's. window_end_to_end drives the program
    # through the whole desktop stack (Mesa's software GL, the tray library, GLib): under ASan the
    # window takes ~20 s to show and leak checking those libraries' caches at exit takes minutes,
    # far beyond its waits. The panel code it reaches runs under the sanitizers in gui_tests and
    # gui_server_tests, headless.
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j"$jobs" -E '^(train_python|window_end_to_end)$') || status=1
    echo "sanitizers: asan+ubsan tests $((SECONDS - t)) s" >&2
fi
if [[ " $wanted " == *" tsan "* ]]; then
    t=$SECONDS
    configure build-tsan "-fsanitize=thread $common"
    cmake --build build-tsan -j"$jobs" --target audio_tests audio_server_tests >build-tsan.log 2>&1 || { tail -50 build-tsan.log; exit 1; }
    echo "sanitizers: tsan build $((SECONDS - t)) s" >&2
    start_services
    t=$SECONDS
    for suite in audio_tests audio_server_tests; do
        TSAN_OPTIONS="$TSAN_OPTIONS:halt_on_error=1:second_deadlock_stack=1" "build-tsan/tests/audio/$suite" --gtest_brief=1 || status=1
    done
    echo "sanitizers: tsan tests $((SECONDS - t)) s" >&2
fi
exit $status
