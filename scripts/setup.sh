#!/usr/bin/env bash
# Installs what the build needs on Debian bookworm (run as root), and cross-builds the win32
# dependencies (Lua 5.3, JsonCpp, GoogleTest) from Debian's sources into build/deps/i686.
# Idempotent: a second run installs and builds nothing and takes a few seconds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/i686"
export DEBIAN_FRONTEND=noninteractive

say() { printf 'setup: %s\n' "$*"; }

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev llvm lld binutils
  libjsoncpp-dev liblua5.3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix gcc-mingw-w64-i686-posix-runtime
  binutils-mingw-w64-i686
  wine wine32 dpkg-dev procps psmisc
  libboost1.81-dev python3 python3-websockets python3-selenium chromium chromium-driver
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "enabling the i386 architecture (for wine32)"
  dpkg --add-architecture i386
  missing+=(wine32)
fi

# Source entries for the cross builds: the same archives as the binary entries.
src_list=/etc/apt/sources.list.d/tavrin-deb-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
  else
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > /etc/apt/sources.list.d/tavrin-deb-src.list
    : > "$src_list"
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  say "installing: ${missing[*]:-(source lists only)}"
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# A wine prefix made once, before tests start wine processes side by side.
if [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
  say "initialising the wine prefix"
  WINEDEBUG=-all wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi

# Boost is header-only for what the build uses (Asio, Beast): the win32 build reads the system's
# headers through a folder of the cross prefix that holds only them.
link_boost() {
  mkdir -p "$prefix/boost-headers"
  ln -sfn /usr/include/boost "$prefix/boost-headers/boost"
}

# Cross-built dependencies, rebuilt when the stamp's recipe changes.
recipe="lua=$(dpkg-query -W -f='${Version}' liblua5.3-dev) jsoncpp=$(dpkg-query -W -f='${Version}' libjsoncpp-dev) gtest=$(dpkg-query -W -f='${Version}' googletest) toolchain=$(sha1sum "$root/cmake/mingw-w64-i686.cmake" "$root/cmake/deps/lua/CMakeLists.txt" | sha1sum | cut -c1-12)"
stamp="$prefix/.recipe"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  link_boost
  exit 0
fi

say "cross-building Lua 5.3, JsonCpp and GoogleTest for i686-w64-mingw32"
rm -rf "$prefix" "$deps/src" "$deps/work"
mkdir -p "$prefix" "$deps/src" "$deps/work"
(cd "$deps/src" && apt-get source -qq lua5.3 libjsoncpp >/dev/null 2>&1) || {
  say "apt-get source failed"; exit 1; }
lua_src=$(find "$deps/src" -maxdepth 1 -type d -name 'lua5.3-*' | head -n1)
json_src=$(find "$deps/src" -maxdepth 1 -type d -name 'libjsoncpp-*' | head -n1)
[ -n "$lua_src" ] && [ -n "$json_src" ] || { say "source packages not unpacked"; exit 1; }

toolchain="$root/cmake/mingw-w64-i686.cmake"
cross() {  # cross SOURCE BUILD [cmake args...]
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" >/dev/null
}
cross "$root/cmake/deps/lua" "$deps/work/lua" -DLUA_SOURCE_DIR="$lua_src"
cross "$json_src" "$deps/work/jsoncpp" -DJSONCPP_WITH_TESTS=OFF \
  -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF \
  -DJSONCPP_WITH_CMAKE_PACKAGE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DBUILD_OBJECT_LIBS=OFF
cross /usr/src/googletest "$deps/work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -DCMAKE_CXX_FLAGS="-static-libgcc -static-libstdc++"
rm -rf "$deps/work"
link_boost
echo "$recipe" > "$stamp"
say "cross dependencies ready in build/deps/i686"
