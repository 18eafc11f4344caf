#!/usr/bin/env bash
# Installs the Debian packages of the named lists that are not installed yet, showing progress.
#
#   scripts/install-deps.sh run            what building and running the program needs
#   scripts/install-deps.sh run test train everything (the default): tests, benchmarks, training
#
# The lists are scripts/packages-<name>.txt, one package per line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
((${#lists[@]})) || lists=(run test train)
wanted=()
for list in "${lists[@]}"; do
    file=$here/packages-$list.txt
    [[ -f $file ]] || { echo "install-deps: no package list $file" >&2; exit 2; }
    mapfile -t -O "${#wanted[@]}" wanted < <(grep -vE '^\s*(#|$)' "$file")
done
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=900)
echo "install-deps: ${#missing[@]} of ${#wanted[@]} listed packages are missing: ${missing[*]}" >&2
echo "install-deps: reading the package index (apt-get update)..." >&2
"${apt[@]}" update -qq
# What apt will do, with the dependencies: how many packages and how much to download.
plan=$("${apt[@]}" install -s --no-install-recommends "${missing[@]}" 2>/dev/null || true)
count=$(grep -c '^Inst ' <<<"$plan" || true)
size=$("${apt[@]}" install --assume-no --no-install-recommends "${missing[@]}" 2>/dev/null |
    sed -n 's/^Need to get \([^ ]* [^ ]*\).*/\1/p' | head -n1 || true)
echo "install-deps: installing $count packages${size:+ ($size to download)}" >&2
# apt reports its progress on descriptor 3 (dlstatus: downloading, pmstatus: unpacking and
# setting up); show it in steps of 10 % as it comes (a shell loop: Debian's default awk, mawk,
# holds back what it reads from a pipe), and keep the full log for when something fails.
show_progress() {
    local line field fields kind step dl=-1 pm=-1
    while IFS= read -r line; do
        # KIND:ITEM:PERCENT:TEXT, where ITEM may hold a colon itself (libc6:amd64)
        IFS=: read -r -a fields <<<"$line"
        kind=${fields[0]} step=
        for field in "${fields[@]:2}"; do
            [[ $field =~ ^([0-9]+)(\.[0-9]+)?$ ]] && { step=$((BASH_REMATCH[1] / 10 * 10)); break; }
        done
        [[ -n $step ]] || continue
        ((step > 100)) && step=100
        if [[ $kind == dlstatus ]] && ((step > dl)); then
            dl=$step
            printf 'install-deps: downloading %3d%%\n' "$step" >&2
        elif [[ $kind == pmstatus ]] && ((step > pm)); then
            pm=$step
            printf 'install-deps: installing  %3d%%\n' "$step" >&2
        fi
    done
}
log=$(mktemp /tmp/install-deps.XXXXXX.log)
set +e
"${apt[@]}" install -y -q --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" 3>&1 >"$log" 2>&1 | show_progress
status=${PIPESTATUS[0]}
set -e
if ((status != 0)); then
    echo "install-deps: apt-get failed; its output:" >&2
    tail -n 40 "$log" >&2
    exit "$status"
fi
rm -f "$log"
echo "install-deps: done" >&2
