#!/usr/bin/env bash
# A fresh minimal Debian 12 system to try things in, as a newcomer's machine would be: debootstrap's
# minbase variant with the package index read. The bootstrapped root is cached under
# /var/cache/hushwave/fresh-root/<key>, the key being a hash of the recipe below, so only the first
# run (or a changed recipe) pays for debootstrap; every user gets a throw-away copy on top of it.
#
#   scripts/fresh-root.sh enter DIR    DIR/root: a fresh copy (overlay on the cached root) with
#                                      /proc, /sys and /dev mounted, and the host's DNS settings
#   scripts/fresh-root.sh leave DIR    unmounts and deletes what `enter DIR` made
#
# HUSHWAVE_CACHE moves the cache (default /var/cache/hushwave). The mirror is the host's own
# (the first URI of its apt sources), so the root sees the same archive as the host.
set -euo pipefail

usage() { echo "usage: $0 enter|leave DIR" >&2; exit 2; }
(($# == 2)) || usage
action=$1
dir=$2

host_mirror() {
    local uri
    uri=$(grep -hE '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
    [[ -n $uri ]] || uri=$(grep -hE '^\s*deb\s' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
    echo "$uri"
}

suite=bookworm
variant=minbase
mirror=$(host_mirror)
recipe="suite=$suite variant=$variant mirror=$mirror update=1 v1"
key=$(sha256sum <<<"$recipe" | cut -c1-16)
cache=${HUSHWAVE_CACHE:-/var/cache/hushwave}/fresh-root
base=$cache/$key

ensure_base() {
    mkdir -p "$cache"
    exec 9>"$cache/lock"
    flock 9
    if [[ -f $base/ready ]]; then
        echo "fresh-root: cached root $base ($recipe)" >&2
        return
    fi
    command -v debootstrap >/dev/null || {
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends debootstrap >/dev/null
    }
    echo "fresh-root: bootstrapping $recipe into $base (once per recipe)" >&2
    rm -rf "$base"
    mkdir -p "$base"
    local t=$SECONDS
    # shellcheck disable=SC2086
    if ! debootstrap --variant="$variant" "$suite" "$base/root" $mirror >"$base/debootstrap.log" 2>&1; then
        tail -n 30 "$base/debootstrap.log" >&2
        rm -rf "$base"
        exit 1
    fi
    cp /etc/resolv.conf "$base/root/etc/resolv.conf" 2>/dev/null || true
    chroot "$base/root" apt-get update -qq
    chroot "$base/root" apt-get clean
    touch "$base/ready"
    echo "fresh-root: bootstrapped in $((SECONDS - t)) s" >&2
}

enter() {
    ensure_base
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    mkdir -p "$dir/upper" "$dir/work" "$dir/root"
    if mount -t overlay overlay -o "lowerdir=$base/root,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" 2>/dev/null; then
        echo overlay >"$dir/kind"
    else
        cp -a "$base/root/." "$dir/root/"
        echo copy >"$dir/kind"
    fi
    cp /etc/resolv.conf "$dir/root/etc/resolv.conf" 2>/dev/null || true
    mount -t proc proc "$dir/root/proc"
    mount -t sysfs sysfs "$dir/root/sys"
    mount --bind /dev "$dir/root/dev"
    echo "fresh-root: fresh Debian 12 root at $dir/root ($(cat "$dir/kind"))" >&2
}

leave() {
    [[ -d $dir/root ]] || return 0
    local m
    # Everything mounted under the root, deepest first (a user may have added bind mounts).
    for m in $(awk -v r="$(cd "$dir" && pwd)/root" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r); do
        umount -l "$m" 2>/dev/null || true
    done
    rm -rf "$dir"
}

case $action in
    enter) enter ;;
    leave) leave ;;
    *) usage ;;
esac
