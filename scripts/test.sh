#!/usr/bin/env bash
# Builds and runs every test: installs the missing Debian packages, then runs each stage below in
# turn and prints how long each took. A failing stage fails the run, after the other stages ran.
#
#   HUSHWAVE_STAGES="linux fuzz" bash scripts/test.sh    runs only the named stages
#
# A stage marked "on request" runs only when HUSHWAVE_STAGES names it.
set -uo pipefail
cd "$(dirname "$0")/.."

# name : script and arguments. Each stage installs what it needs beyond scripts/packages-*.txt.
stages=(
    "linux:scripts/test-linux.sh"
    "windows:scripts/test-windows.sh"
    "pipewire:scripts/test-pipewire.sh"
    "package:scripts/test-package.sh"
    "fuzz:scripts/fuzz.sh 30"
    "sanitizers:scripts/test-sanitizers.sh"
)

fmt() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
t0=$SECONDS
bash scripts/install-deps.sh || exit 1

# Every stage compiles through ccache, whose cache lives beside the other build caches, so a run
# after a small change recompiles only what changed. CMake takes the launchers from the environment.
# Paths are hashed relative to the checkout (CCACHE_BASEDIR), and the builds with debug information
# (fuzzing, sanitizers) do not hash the build directory either (CCACHE_NOHASHDIR), so a clone in
# another place hits the same cache.
if command -v ccache >/dev/null && mkdir -p /var/cache/hushwave/ccache 2>/dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/hushwave/ccache} CCACHE_BASEDIR=$(pwd) CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
    export CCACHE_NOHASHDIR=true
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
summary=("packages $(fmt $((SECONDS - t0)))")
wanted=" ${HUSHWAVE_STAGES:-} "
status=0
for stage in "${stages[@]}"; do
    name=${stage%%:*}
    on_request=0
    [[ $name == *\? ]] && { name=${name%\?}; on_request=1; }
    if [[ $wanted == "  " ]]; then ((on_request)) && continue; else [[ $wanted == *" $name "* ]] || continue; fi
    echo "=== stage $name: ${stage#*:}" >&2
    t=$SECONDS
    # shellcheck disable=SC2086
    if bash ${stage#*:}; then result=ok; else result=FAILED; status=1; fi
    summary+=("$name $(fmt $((SECONDS - t))) $result")
    echo "=== stage $name: $result in $(fmt $((SECONDS - t)))" >&2
done
echo "=== times:" >&2
printf '    %s\n' "${summary[@]}" "total $(fmt $((SECONDS - t0)))" >&2
exit $status
