# shellcheck shell=bash disable=SC2034  # the variables are the sourcing script's
# What the evaluation scripts (evaluate-rnnoise.sh, evaluate-deepfilter.sh) share; they source it
# from the repository's root.
#
#   evaluate_args USAGE MODES DEFAULTS ARGS...
#
# reads `WEIGHTS OUT [MODE] [evaluate options...]` from ARGS into `src` and `out` (absolute paths),
# `module` and `options`. MODES lists the modes the script takes: --stream (the one-stream
# evaluation, train.eval.long_stream, with --per-snr 4 before the options), --steady (the
# steady-noise evaluation, train.eval.steady_noise); without one, train.eval.evaluate. DEFAULTS
# (words split at spaces) are the options when none follow. Too few arguments: `usage: SCRIPT
# USAGE`, exit status 2.
evaluate_args() {
    local usage=$1 modes=" $2 " defaults=$3
    shift 3
    [ $# -ge 2 ] || { echo "usage: $0 $usage" >&2; exit 2; }
    src=$(realpath "$1") out=$(realpath -m "$2")
    shift 2
    module=train.eval.evaluate
    if [ "${1:-}" = --stream ] && [[ $modes == *" --stream "* ]]; then
        module=train.eval.long_stream
        shift
        set -- --per-snr 4 "$@"
    elif [ "${1:-}" = --steady ] && [[ $modes == *" --steady "* ]]; then
        module=train.eval.steady_noise
        shift
    fi
    if [ $# -gt 0 ]; then
        options=("$@")
    else
        # shellcheck disable=SC2206  # the defaults are words
        options=($defaults)
    fi
}

CACHE=${HUSHWAVE_CACHE:-/var/cache/hushwave}
PY=/usr/bin/python3
export OPENBLAS_NUM_THREADS=1
# CMake's compiler launcher: ccache where there is one
launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$PWD
fi
