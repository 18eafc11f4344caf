#!/usr/bin/env bash
# Cross-builds the Windows program: Hushwave.exe and Hushwave-windows-x64.zip (the program and its
# third-party licences) from this checkout, on Debian 12.
#
#   bash scripts/build-windows.sh            packages, dependencies (cached), the program, the zip
#   bash scripts/build-windows.sh --deps     packages and dependencies only
#   bash scripts/build-windows.sh --refresh-checks
#                                            packages and dependencies, then the configuration-check
#                                            results of SDL and libarchive written anew (see below)
#   HUSHWAVE_WIN_TESTS=ON ...                also the Windows test programs
#
# The static dependencies are built from Debian source packages with the mingw-w64 toolchain into
# $HUSHWAVE_CACHE/win-deps-KEY (default /var/cache/hushwave), where KEY hashes the dependency recipe
# below, cmake/toolchain-mingw64.cmake, the cross compiler's version and the Debian source versions:
# a later run with the same key reuses them. The program is built in $HUSHWAVE_WIN_BUILD (build-win/).
#
# SDL's and libarchive's CMake configurations run about 800 small compile-and-link checks one after
# the other, most of a cold dependency build. Their results for this toolchain and these source
# versions are kept in cmake/win-deps-checks/NAME.cmake and preloaded (cmake -C), so a cold build
# skips them. Each file names what it was made for; when the compiler, the toolchain file or the
# source version differ, it is not used and the checks run as usual (--refresh-checks renews it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/toolchain-mingw64.cmake
cache=${HUSHWAVE_CACHE:-/var/cache/hushwave}
build=${HUSHWAVE_WIN_BUILD:-$root/build-win}
jobs=${HUSHWAVE_JOBS:-2}
host=x86_64-w64-mingw32
source_packages=(libsdl2 zlib libarchive protobuf kissfft imgui googletest)
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=900)
log() { echo "build-windows: $*" >&2; }

install_packages() {
    # Source lines for the archive this machine already uses (read from its own apt sources).
    local list=/etc/apt/sources.list.d/hushwave-src.sources
    if [ ! -f $list ]; then
        local uri
        uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
        [ -n "$uri" ] || uri=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list)
        printf 'Types: deb-src\nURIs: %s\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$uri" > $list
        "${apt[@]}" update -qq
    fi
    local wanted=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
                  wine wine64 dpkg-dev cmake ninja-build pkg-config g++ protobuf-compiler libonnx-dev libstb-dev
                  libboost-dev fonts-dejavu-core imagemagick icoutils zip)
    local missing=() p
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        log "installing ${missing[*]}"
        apt-cache showsrc zlib >/dev/null 2>&1 || "${apt[@]}" update -qq
        "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

# --- The dependency recipe: every function named dep_* is part of the cache key. -------------------
# Each runs in its own source tree $src/<package dir>, builds in $work/<name> and installs into $deps.

dep_zlib() {  # Debian's +dfsg tarball has no Windows makefiles: the library's C files compiled directly
    local s=$1 o=$work/zlib f
    mkdir -p $o
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
        $host-gcc-posix -O2 -I$s -c $s/$f.c -o $o/$f.o
    done
    $host-ar rcs $o/libz.a $o/*.o
    install -m644 $s/zlib.h $s/zconf.h $deps/include/
    install -m644 $o/libz.a $deps/lib/
    printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\nName: zlib\nDescription: zlib\nVersion: 1.2.13\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
        $deps > $deps/lib/pkgconfig/zlib.pc
}

dep_libsdl2() {  # video, audio (WASAPI), events; no joystick, haptic or sensor support
    dep_libsdl2_configure $1 $work/sdl2 $(checks_for libsdl2)
    ninja -C $work/sdl2 -j$jobs install
    # One static link line, without SDL_main and without forcing a subsystem: the program chooses those.
    sed -i -e 's/^Libs: .*/Libs: -L${libdir} -lSDL2 -lm -luser32 -lgdi32 -lwinmm -limm32 -lole32 -loleaut32 -lversion -luuid -ladvapi32 -lsetupapi -lshell32/' \
           -e 's/^Libs.private: .*//' \
           -e 's/^Cflags: .*/Cflags: -I${includedir} -I${includedir}\/SDL2/' $deps/lib/pkgconfig/sdl2.pc
}

dep_libsdl2_configure() {  # SOURCE BUILD [cmake arguments]
    local s=$1 b=$2
    shift 2
    "${cm[@]}" "$@" -S $s -B $b -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_STATIC_PIC=OFF \
        -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF
}

dep_kissfft() {  # its install paths come from GNUInstallDirs only on Unix: given explicitly here
    "${cm[@]}" -S $1 -B $work/kissfft -DKISSFFT_DATATYPE=float -DKISSFFT_STATIC=ON -DKISSFFT_TEST=OFF \
        -DKISSFFT_TOOLS=OFF -DKISSFFT_PKGCONFIG=ON -DKISSFFT_OPENMP=OFF \
        -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_BINDIR=bin
    ninja -C $work/kissfft -j$jobs install
}

dep_libarchive() {  # reading .tar.gz only: zlib, no other codecs, no tools; only the static library
    dep_libarchive_configure $1 $work/libarchive $(checks_for libarchive)
    ninja -C $work/libarchive -j$jobs archive_static
    install -m644 $work/libarchive/libarchive/libarchive_static.a $deps/lib/libarchive.a
    install -m644 $1/libarchive/archive.h $1/libarchive/archive_entry.h $deps/include/
}

dep_libarchive_configure() {  # SOURCE BUILD [cmake arguments]
    local s=$1 b=$2
    shift 2
    "${cm[@]}" "$@" -S $s -B $b -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
        -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF \
        -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
        -DENABLE_PCREPOSIX=OFF -DENABLE_CNG=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
        -DENABLE_ZLIB=ON -DZLIB_ROOT=$deps
}

dep_protobuf() {  # the lite runtime is all the model loader needs (it only parses messages)
    "${cm[@]}" -S $1 -B $work/protobuf -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
        -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF
    ninja -C $work/protobuf -j$jobs libprotobuf-lite
    install -m644 $work/protobuf/libprotobuf-lite.a $deps/lib/
    (cd $1/src && find google -name '*.h' -o -name '*.inc' | while read -r h; do install -D -m644 "$h" "$deps/include/$h"; done)
    # The ONNX messages, from the .proto Debian ships in libonnx-dev (written for the lite runtime),
    # generated by the build machine's protoc (the same 3.21 release).
    local o=$work/onnx
    mkdir -p $o/onnx
    grep -q '^option optimize_for = LITE_RUNTIME;' /usr/include/onnx/onnx.proto
    cp /usr/include/onnx/onnx.proto $o/onnx/onnx-ml.proto
    (cd $o && protoc -I. --cpp_out=. onnx/onnx-ml.proto)
    $host-g++-posix -O2 -std=c++17 -I$o -I$deps/include -c $o/onnx/onnx-ml.pb.cc -o $o/onnx-ml.pb.o
    $host-ar rcs $deps/lib/libonnx_proto.a $o/onnx-ml.pb.o
    install -d $deps/include/onnx $deps/lib/cmake/ONNX
    install -m644 $o/onnx/onnx-ml.pb.h /usr/include/onnx/onnx_pb.h $deps/include/onnx/
    cat > $deps/lib/cmake/ONNX/ONNXConfig.cmake <<'CFG'
# onnx_proto (the ONNX message classes, lite runtime) and protobuf::libprotobuf-lite, static.
get_filename_component(_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET protobuf::libprotobuf-lite)
    add_library(protobuf::libprotobuf-lite STATIC IMPORTED)
    set_target_properties(protobuf::libprotobuf-lite PROPERTIES IMPORTED_LOCATION "${_prefix}/lib/libprotobuf-lite.a"
        INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include")
endif()
if(NOT TARGET onnx_proto)
    add_library(onnx_proto STATIC IMPORTED)
    set_target_properties(onnx_proto PROPERTIES IMPORTED_LOCATION "${_prefix}/lib/libonnx_proto.a"
        INTERFACE_COMPILE_DEFINITIONS "ONNX_NAMESPACE=onnx;ONNX_ML=1"
        INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
        INTERFACE_LINK_LIBRARIES protobuf::libprotobuf-lite)
endif()
CFG
}

dep_imgui() {  # Debian's imgui is "+ds": the stb headers come from libstb-dev and are compiled in here
    local s=$1 o=$work/imgui f
    mkdir -p $o $work/stb-include
    ln -sfn /usr/include/stb $work/stb-include/stb
    local flags=(-O2 -std=c++11 -I$s -I$work/stb-include -I$deps/include/SDL2 -DSDL_MAIN_HANDLED
                 "-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>" "-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>")
    for f in imgui imgui_draw imgui_tables imgui_widgets imgui_demo backends/imgui_impl_sdl backends/imgui_impl_opengl3; do
        $host-g++-posix "${flags[@]}" -c $s/$f.cpp -o $o/$(basename $f).o
    done
    $host-ar rcs $o/libimgui.a $o/*.o
    install -d $deps/include/imgui/backends $deps/include/imgui/stb
    install -m644 $s/*.h $deps/include/imgui/
    install -m644 $s/backends/imgui_impl_sdl.h $s/backends/imgui_impl_opengl3.h $s/backends/imgui_impl_opengl3_loader.h \
        $deps/include/imgui/backends/
    install -m644 /usr/include/stb/stb_rect_pack.h /usr/include/stb/stb_truetype.h $deps/include/imgui/stb/
    install -m644 $o/libimgui.a $deps/lib/
    printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include/imgui\nName: imgui\nDescription: imgui\nVersion: 1.86\nRequires: sdl2\nLibs: -L${libdir} -limgui -lopengl32\nCflags: -I${includedir}\n' \
        $deps > $deps/lib/pkgconfig/imgui.pc
}

dep_googletest() {
    "${cm[@]}" -S $1 -B $work/gtest -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=OFF
    ninja -C $work/gtest -j$jobs install
}

dep_boost() {  # header-only parts (lock-free queues): Debian's headers serve every target
    ln -sfn /usr/include/boost $deps/include/boost
}
# --- End of the dependency recipe. -----------------------------------------------------------------

# The .dsc file name of a source package's newest version (the one `apt-get source` fetches),
# read from apt's cache: no download and no lock.
dsc_of() {
    local version
    version=$(apt-cache showsrc --only-source "$1" | awk '/^Version:/{print $2}' | sort -V | tail -1)
    [ -n "$version" ] || { log "no source package $1 (deb-src line missing?)"; return 1; }
    echo "${1}_${version#*:}.dsc"
}

# --- Preloaded configuration-check results -----------------------------------------------------------
checks_dir=$root/cmake/win-deps-checks
checked_packages=(libsdl2 libarchive)

# What a package's check results depend on: its source version, the cross compiler and C library,
# and the toolchain file.
checks_made_for() {
    echo "$(dsc_of $1) $(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev) $(sha256sum < "$toolchain" | cut -c1-16)"
}

# "-C FILE" when the package's stored results were made for what is here now, else nothing.
checks_for() {
    local file=$checks_dir/$1.cmake
    [ -f "$file" ] || return 0
    if [ "$(sed -n 's/^# made for: //p' "$file")" = "$(checks_made_for $1)" ]; then
        echo "-C $file"
    else
        log "  $1: the stored configuration checks were made for other versions: running them (renew with --refresh-checks)"
    fi
}

# Runs the package's configuration without stored results and keeps the results of its checks: the
# INTERNAL cache entries the check macros write (a defined entry makes a check skip), not CMake's own
# bookkeeping, paths or the find_package summaries.
refresh_checks() {
    local p b dsc
    mkdir -p "$checks_dir"
    for p in "${checked_packages[@]}"; do
        b=$(mktemp -d)
        dsc=$(dsc_of $p)
        (cd $cache/sources && "${apt[@]}" source --download-only -qq $p) >/dev/null 2>&1
        dpkg-source --no-check -x $cache/sources/$dsc $b/src >/dev/null
        log "refreshing the configuration checks of $p"
        dep_${p}_configure $b/src $b/build >$b/configure.log 2>&1 || { tail -30 $b/configure.log; return 1; }
        {
            echo "# The results of $p's configuration checks with the mingw-w64 toolchain, written by"
            echo "# scripts/build-windows.sh --refresh-checks and preloaded into a cold dependency build."
            echo "# made for: $(checks_made_for $p)"
            grep -E '^[A-Za-z0-9_]+:INTERNAL=' $b/build/CMakeCache.txt |
                grep -vE '^(CMAKE_|_CMAKE_|_GNUInstallDirs_|FIND_PACKAGE_MESSAGE_DETAILS_)|:INTERNAL=/' |
                sed -E 's/^([A-Za-z0-9_]+):INTERNAL=(.*)$/set(\1 "\2" CACHE INTERNAL "")/'
        } > $checks_dir/$p.cmake
        rm -rf $b
        log "  $checks_dir/$p.cmake: $(grep -c '^set(' $checks_dir/$p.cmake) results"
    done
}

cache_key() {
    {
        declare -f $(compgen -A function dep_)
        cat "$checks_dir"/*.cmake 2>/dev/null || true
        cat "$toolchain"
        dpkg-query -W -f='${Version}\n' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev protobuf-compiler libonnx-dev libstb-dev
        local p
        for p in "${source_packages[@]}"; do dsc_of "$p"; done
    } | sha256sum | cut -c1-16
}

# Builds one dependency from its Debian source package; its output goes to $logs/NAME.log.
build_one() {
    local p=$1 dsc status t=$SECONDS
    dsc=$(dsc_of $p)
    log "  $p ($dsc)"
    # The recipe runs with -e. Nothing on the way here may be the left side of `||` or `&&` or an
    # `if` condition: bash then ignores -e in everything called from there, subshells included.
    set +e
    ( set -ex; dpkg-source --no-check -x $cache/sources/$dsc $work/src/$p; dep_$p $work/src/$p ) > $logs/$p.log 2>&1
    status=$?
    set -e
    if ((status != 0)); then tail -30 $logs/$p.log; log "$p failed (log: $logs/$p.log)"; return 1; fi
    log "  $p done in $((SECONDS - t)) s"
}

# Builds the dependencies in lanes side by side, each lane in order (libarchive needs zlib, Dear
# ImGui needs SDL's headers). SDL's configuration runs hundreds of small compiler checks one after
# the other, which leaves room for the other lanes even on two cores.
build_lanes() {
    local pids=() lane status=0
    for lane in "zlib libarchive protobuf" "libsdl2 imgui" "kissfft googletest"; do
        ( for p in $lane; do build_one $p; done ) &
        pids+=($!)
    done
    for lane in "${pids[@]}"; do wait $lane || status=1; done
    return $status
}

# The CMake command line of the dependency recipes (cm), finding only what is in $deps.
deps_cmake() {
    export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH=
    cm=(cmake -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE=$toolchain -DHUSHWAVE_WIN_DEPS=$deps -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX=$deps -DBUILD_SHARED_LIBS=OFF)
}

build_deps() {
    local key
    key=$(cache_key)
    deps=$cache/win-deps-$key
    export HUSHWAVE_WIN_DEPS=$deps
    [ -f $deps/.complete ] && { log "dependencies from the cache: $deps"; return; }
    mkdir -p $cache
    exec 9> $cache/.win-deps.lock
    flock 9
    [ -f $deps/.complete ] && { log "dependencies from the cache: $deps"; return; }
    work=$cache/work-$key
    logs=$cache/win-deps-$key.logs
    log "building the dependencies into $deps (logs: $logs)"
    local t0=$SECONDS
    rm -rf $deps $work $logs
    mkdir -p $deps/include $deps/lib/pkgconfig $work/src $cache/sources $logs
    deps_cmake
    (cd $cache/sources && "${apt[@]}" source --download-only -qq "${source_packages[@]}") > $logs/download.log 2>&1
    build_lanes
    dep_boost
    rm -rf $work
    touch $deps/.complete
    log "dependencies built in $((SECONDS - t0)) s"
    # Older dependency sets are not used any more.
    find $cache -maxdepth 1 -name 'win-deps-*' ! -name "win-deps-$key" ! -name "win-deps-$key.logs" \
        -exec rm -rf {} + 2>/dev/null || true
}

build_program() {
    local tests=${HUSHWAVE_WIN_TESTS:-OFF}
    # A build tree configured against another dependency set would keep that set's library paths.
    if [ -f $build/CMakeCache.txt ] && ! grep -qx "HUSHWAVE_WIN_DEPS:PATH=$deps" $build/CMakeCache.txt; then
        rm -f $build/CMakeCache.txt
    fi
    cmake -S $root -B $build -G Ninja -DCMAKE_TOOLCHAIN_FILE=$toolchain -DHUSHWAVE_WIN_DEPS=$deps \
        -DCMAKE_BUILD_TYPE=Release -DHUSHWAVE_BUILD_TESTS=$tests -DHUSHWAVE_BUILD_BENCH=OFF \
        -DDEJAVU_SANS_TTF=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
        $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) >/dev/null
    ninja -C $build -j$jobs
    local stage=$build/package/Hushwave
    rm -rf $build/package && mkdir -p $stage
    cp $build/src/Hushwave.exe $root/THIRD-PARTY-LICENSES.txt $stage/
    $host-strip $stage/Hushwave.exe
    (cd $build/package && rm -f ../Hushwave-windows-x64.zip && zip -q -r -X ../Hushwave-windows-x64.zip Hushwave)
    log "program: $build/src/Hushwave.exe; package: $build/Hushwave-windows-x64.zip"
}

install_packages
build_deps
[ "${1:-}" = --deps ] && exit 0
if [ "${1:-}" = --refresh-checks ]; then
    deps_cmake
    refresh_checks
    exit 0
fi
build_program
