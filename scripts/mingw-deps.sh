#!/usr/bin/env bash
# Builds the libraries of the Windows build (static, for x86_64-w64-mingw32) from Debian's own
# source packages (`apt-get source`, Debian's patches applied), each into its own prefix cached by
# version and recipe outside the clone:
# ${SORVANE_MINGW_CACHE:-/var/cache/sorvane-mingw}/<package>-<version>-r<recipe>. A prefix that is
# there already is not built again; clones of older and newer recipes share the cache without
# rebuilding each other's. Nothing is fetched from anywhere but Debian's archive; its deb-src
# entries are added when the machine has none.
# Prints the prefixes as one CMake list (the toolchain file's SORVANE_MINGW_PREFIXES) on stdout;
# everything else goes to stderr. Needs root or sudo only to add the deb-src entries.
# scripts/setup.sh runs it to build what is missing; scripts/windows.sh runs it as
# `mingw-deps.sh --prefixes`, which fetches and builds nothing: it prints the prefixes when every
# library is built for the version Debian's index has, and fails naming the first one that is not.
set -euo pipefail
check_only=0
[[ ${1:-} == --prefixes ]] && check_only=1
root=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${SORVANE_MINGW_CACHE:-/var/cache/sorvane-mingw}
TOOLCHAIN=$root/cmake/mingw-w64.cmake
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
# A package's number is raised whenever its recipe below changes, so that a prefix of its own is
# built for it.
# Each recipe builds only what the project links: the library (no programs, examples, tests or
# documents) with the features its code uses. On a machine of two cores a library's configure
# checks and the parts nobody links are most of its time.
declare -A RECIPE=([portaudio19]=3 [opus]=4 [flac]=2 [libsoxr]=3)
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO=sudo
log() { echo "[mingw-deps] $*" >&2; }

# not_built WHAT: the check's failure.
not_built() {
  log "$1: run scripts/setup.sh (it builds the Windows build's libraries)"
  exit 1
}

if ((check_only)); then
  [[ -f $CACHE/.lock ]] || not_built "no library cache $CACHE"
  # Waits while a set-up is building into the cache.
  exec 9<"$CACHE/.lock"
  flock -s 9
else
  mkdir -p "$CACHE" 2>/dev/null || { $SUDO mkdir -p "$CACHE" && $SUDO chown "$(id -u):$(id -g)" "$CACHE"; }
  # One run at a time builds into the cache (two clones' test runs may start together).
  exec 9>"$CACHE/.lock"
  flock 9
fi

# Debian's source index: the archive's deb-src entries beside its deb ones.
if ((!check_only)) && ! apt-get source --print-uris libogg >/dev/null 2>&1; then
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding deb-src entries for Debian's archive"
    $SUDO tee /etc/apt/sources.list.d/sorvane-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  $SUDO apt-get update -qq
fi

# VERSION[PACKAGE]: the version (no epoch) of each source package apt-get source would fetch, from
# one look at the index for all of them (read_versions PACKAGES...).
declare -A VERSION
found_versions=0
read_versions() {
  local pkg v
  while read -r pkg v; do
    [[ -n ${VERSION[$pkg]:-} ]] && continue
    VERSION[$pkg]=$(printf '%b' "${v//%/\\x}")  # the URI's %2b is a +
    found_versions=$((found_versions + 1))
  done < <(apt-get source --print-uris "$@" 2>/dev/null |
    sed -nE "s/^'[^']*\/([^/_']+)_([^']*)\.dsc'.*/\1 \2/p")
}

# children_cpu: the CPU seconds (user and system) of this script's finished children so far.
children_cpu() {
  local st
  read -r -a st <"/proc/$$/stat"
  echo $(((st[15] + st[16]) / $(getconf CLK_TCK)))
}

prefixes=()
# unpack PACKAGE VERSION WORKDIR: Debian's source, patched, in WORKDIR/src.
unpack() {
  local pkg=$1 ver=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq "$pkg=$ver" >/dev/null 2>"$work/apt.log") || {
    cat "$work/apt.log" >&2
    return 1
  }
  local d
  d=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  mv "$d" "$work/src"
}

# cmake_build SRC PREFIX [--target=TARGET]... ARGS...: configure, build (the given targets, or
# all) and install with the toolchain file.
cmake_build() {
  local src=$1 prefix=$2 targets=()
  shift 2
  while [[ ${1:-} == --target=* ]]; do
    targets+=(--target "${1#--target=}")
    shift
  done
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DSORVANE_MINGW_PREFIXES="$(IFS=';'; echo "${prefixes[*]}")" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >&2
  cmake --build "$src/_build" -j"$JOBS" "${targets[@]}" >&2
  cmake --install "$src/_build" >&2
}

# configure_build SRC PREFIX ARGS...: an Autotools build for the host triple.
configure_build() {
  local src=$1 prefix=$2
  shift 2
  (cd "$src" && ./configure --host=$HOST --prefix="$prefix" --libdir="$prefix/lib" \
    --disable-shared --enable-static CC=$HOST-gcc-posix CXX=$HOST-g++-posix \
    CFLAGS="-O2" "$@" >&2 && make -j"$JOBS" >&2 && make install >&2)
}

build_libogg() { cmake_build "$1" "$2" -DINSTALL_DOCS=OFF; }
build_opus() {
  # Without _FORTIFY_SOURCE (its configure adds it for any GCC), whose checks would need libssp at
  # every link.
  (cd "$1" && ./configure --host=$HOST --prefix="$2" --libdir="$2/lib" --disable-shared \
    --enable-static CC=$HOST-gcc-posix --disable-doc --disable-extra-programs \
    --disable-dependency-tracking >&2 &&
    sed -i 's/-D_FORTIFY_SOURCE=2//g' Makefile &&
    make -j"$JOBS" >&2 && make install >&2)
}
build_flac() {
  # The C library only (its tree also builds helper libraries of its programs and a benchmark,
  # which nothing installs); native FLAC streams, no Ogg FLAC; without the stack protector, which
  # here would need libssp at link time.
  cmake_build "$1" "$2" --target=FLAC -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
    -DBUILD_CXXLIBS=OFF -DINSTALL_MANPAGES=OFF -DWITH_STACK_PROTECTOR=OFF \
    -DWITH_FORTIFY_SOURCE=OFF -DWITH_OGG=OFF
}
build_fmtlib() { cmake_build "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_googletest() { cmake_build "$1" "$2" -DBUILD_GMOCK=ON -Dgtest_force_shared_crt=ON; }
build_nlohmann-json3() { cmake_build "$1" "$2" -DJSON_BuildTests=OFF -DJSON_Install=ON; }
build_portaudio19() {
  # WASAPI only (the device backend's host API on Windows). Its source names the MSVC headers
  # (mixed case, and functiondiscoverykeys.h for the device-name key) and, for MinGW, a copy of old
  # ones of its own; mingw-w64 ships current headers under their lower-case names, so those are
  # included instead and the bundled copies left out.
  local wasapi=$1/src/hostapi/wasapi/pa_win_wasapi.c
  sed -i -e 's|^#if defined(_MSC_VER) && (_MSC_VER >= 1400)$|#if (defined(_MSC_VER) \&\& (_MSC_VER >= 1400)) \|\| defined(__MINGW64_VERSION_MAJOR)|' \
    -e 's|<Avrt.h>|<avrt.h>|' -e 's|<Audioclient.h>|<audioclient.h>|' \
    -e 's|<functiondiscoverykeys.h>|<functiondiscoverykeys_devpkey.h>|' "$wasapi"
  # The library alone: its make builds all its test and example programs too.
  (cd "$1" && ./configure --host=$HOST --prefix="$2" --libdir="$2/lib" --disable-shared \
    --enable-static --with-winapi=wasapi CC=$HOST-gcc-posix --disable-dependency-tracking >&2 &&
    sed -i 's|-I$(top_srcdir)/src/hostapi/wasapi/mingw-include||' Makefile &&
    make -j"$JOBS" lib/libportaudio.la >&2 && make install >&2)
  install -m 644 "$1/include/pa_win_wasapi.h" "$2/include/"
}
build_curl() {
  # HTTP and HTTPS through Windows' own TLS (Schannel and its certificate store); nothing else.
  cmake_build "$1" "$2" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF -DCURL_STATICLIB=ON
}

# The reference libraries some tests compare against (never linked into the program).
build_libsoxr() {
  cmake_build "$1" "$2" -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF -DWITH_OPENMP=OFF \
    -DWITH_LSR_BINDINGS=OFF
  # Its build writes a pkg-config file only for shared libraries.
  mkdir -p "$2/lib/pkgconfig"
  printf 'prefix=%s\nName: soxr\nDescription: resampler\nVersion: 0.1.3\nLibs: -L${prefix}/lib -lsoxr\nCflags: -I${prefix}/include\n' \
    "$2" >"$2/lib/pkgconfig/soxr.pc"
}
build_libsndfile() {
  cmake_build "$1" "$2" -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DENABLE_EXTERNAL_LIBS=OFF \
    -DENABLE_MPEG=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF
}

PACKAGES=(libogg opus flac fmtlib googletest nlohmann-json3 portaudio19 curl libsoxr libsndfile)
read_versions "${PACKAGES[@]}"
((check_only && found_versions == 0)) && not_built "no deb-src entries in apt's index"
for pkg in "${PACKAGES[@]}"; do
  ver=${VERSION[$pkg]:-}
  if [[ -z $ver ]]; then
    log "no source package $pkg in Debian's index"
    exit 1
  fi
  recipe=${RECIPE[$pkg]:-1}
  prefix=$CACHE/$pkg-$ver-r$recipe
  if [[ $(cat "$prefix/.sorvane-recipe" 2>/dev/null) != "$recipe" ]]; then
    ((check_only)) && not_built "$pkg $ver is not built in $prefix"
    log "building $pkg $ver into $prefix"
    work=$CACHE/.work/$pkg
    rm -rf "$prefix"
    unpack "$pkg" "$ver" "$work"
    started=$SECONDS cpu=$(children_cpu)
    "build_$pkg" "$work/src" "$prefix"
    log "built $pkg in $((SECONDS - started)) s, $(($(children_cpu) - cpu)) s of CPU" \
      "(load $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "$recipe" >"$prefix/.sorvane-recipe"
    rm -rf "$work"
  fi
  prefixes+=("$prefix")
done
(IFS=';'; echo "${prefixes[*]}")
