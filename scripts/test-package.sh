#!/usr/bin/env bash
# The Debian package: builds hushwave_<version>_amd64.deb with CPack into build-package/, checks it
# with lintian, installs it with its dependencies into a fresh minimal Debian 12 root (see
# scripts/fresh-root.sh) and runs the installed programs there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

t=$SECONDS
step() { echo "test-package: $* ($((SECONDS - t)) s)" >&2; }

bash scripts/install-deps.sh run
need=()
for p in debootstrap lintian dpkg-dev fakeroot appstream desktop-file-utils; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
step "packages ready"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHUSHWAVE_BUILD_TESTS=OFF \
    -DHUSHWAVE_BUILD_BENCH=OFF -DHUSHWAVE_BUILD_DEV_TOOLS=OFF "${launcher[@]}" >/dev/null
cmake --build build-package -j"$(nproc)" >/dev/null
(cd build-package && rm -f ./*.deb && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(hushwave VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build-package/hushwave_${version}_amd64.deb
[[ -f $deb ]] || { echo "test-package: $deb was not made" >&2; ls build-package >&2; exit 1; }
step "built $deb ($(du -k "$deb" | cut -f1) KiB)"

# What must be inside.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/hushwave ./usr/bin/hushwave-denoise ./usr/bin/hushwave-cable \
    ./usr/share/applications/org.hushwave.Hushwave.desktop ./usr/share/metainfo/org.hushwave.Hushwave.metainfo.xml \
    ./usr/share/icons/hicolor/48x48/apps/hushwave.png ./usr/share/icons/hicolor/256x256/apps/hushwave.png \
    ./usr/share/doc/hushwave/THIRD-PARTY-LICENSES.txt ./usr/share/doc/hushwave/copyright \
    ./usr/share/man/man1/hushwave-cable.1.gz; do
    grep -qxF "$f" <<<"$contents" || { echo "test-package: $f is missing from the package" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ */    depends: /' >&2
desktop-file-validate packaging/linux/org.hushwave.Hushwave.desktop
appstreamcli validate --no-net --pedantic packaging/linux/org.hushwave.Hushwave.metainfo.xml >&2

# Lintian, with the tags this package draws for reasons of its own:
#   no-manual-page... none expected; the ones suppressed here are explained one by one.
#   initial-upload-closes-no-bugs: a first release that closes no Debian bug report.
#   changelog-file-missing-in-native-package: CPack names it changelog.gz as Debian's policy says
#     for native packages; lintian looks for it only when it also finds debian/ sources.
#   embedded-library: Dear ImGui's static library (its backends) is Debian's own; the tag fires
#     on stb code inside it.
suppress=initial-upload-closes-no-bugs
lintian --fail-on error,warning --suppress-tags "$suppress" --tag-display-limit 0 "$deb"
step "lintian clean"

# A newcomer's machine: the package and its dependencies only.
fresh=$(mktemp -d /tmp/hushwave-fresh.XXXXXX)
trap 'bash "$root/scripts/fresh-root.sh" leave "$fresh"' EXIT
bash scripts/fresh-root.sh enter "$fresh"
archives=${HUSHWAVE_CACHE:-/var/cache/hushwave}/fresh-root/archives
mkdir -p "$archives/partial" "$fresh/root/var/cache/apt/archives"
# Downloaded packages are kept between runs, so a warm run downloads nothing.
mount --bind "$archives" "$fresh/root/var/cache/apt/archives"
cp "$deb" "$fresh/root/tmp/"
# Runs of this stage at the same time share that directory, whose lock apt takes without waiting:
# one installs at a time.
flock "$archives.lock" chroot "$fresh/root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/tmp/$(basename "$deb")" >"$fresh/install.log" 2>&1 || { tail -n 40 "$fresh/install.log" >&2; exit 1; }
step "installed into a fresh Debian 12 root ($(grep -c '^Setting up' "$fresh/install.log") packages set up)"

out=$(chroot "$fresh/root" /usr/bin/hushwave --selftest)
echo "$out" >&2
[[ $(grep -c 'OK — processed a frame' <<<"$out") == 2 ]] || { echo "test-package: the self-test failed" >&2; exit 1; }
chroot "$fresh/root" /usr/bin/hushwave-denoise --help >/dev/null
chroot "$fresh/root" /usr/bin/hushwave-cable --help >/dev/null
# No sound server in the root: the cable command says so and fails.
if chroot "$fresh/root" /usr/bin/hushwave-cable status >/dev/null 2>&1; then
    echo "test-package: hushwave-cable status succeeded without a sound server" >&2
    exit 1
fi
step "the installed programs run"
