#!/usr/bin/env bash
# Builds and installs vexm as a static and as a shared library, each into a
# scratch prefix, and builds and runs the programs of tests/consumers against
# the installed files only: the C one through pkg-config, the C++ one through
# find_package. The shared build installs its libraries and headers under
# absolute CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR, so that both
# kinds of directory are seen. For the shared library it also checks that
# only vexm_ functions are exported and that the soname is libvexm.so.0.
#
#   scripts/check_install.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/vexm-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_install: $*" >&2
  exit 1
}

for shared in OFF ON; do
  echo "-- BUILD_SHARED_LIBS=$shared"
  build=$work/build-$shared
  prefix=$work/prefix-$shared
  libdir=$prefix/lib
  if [[ $shared == ON ]]; then
    dirs=(-DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/headers")
  else
    dirs=(-DCMAKE_INSTALL_LIBDIR=lib)
  fi
  cmake -S "$root" -B "$build" -DBUILD_SHARED_LIBS=$shared -DVEXM_BUILD_TESTS=OFF -DVEXM_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${dirs[@]}" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null

  # The installed program: no arguments is a usage error.
  status=0
  usage=$("$prefix/bin/vexm" 2>&1) || status=$?
  [[ $status == 1 && $usage == *"{e|d}"* ]] || fail "vexm without arguments: exit $status, output: $usage"
  [[ $("$prefix/bin/vexm" --version) == "vexm 0.1.0" ]] || fail "installed vexm --version"
  [[ -f $prefix/share/man/man1/vexm.1 ]] || fail "no man page in $prefix/share/man/man1"
  [[ -f $prefix/share/bash-completion/completions/vexm ]] || fail "no bash completion in $prefix/share"

  if [[ $shared == ON ]]; then
    library=$libdir/libvexm.so
    [[ -e $library ]] || fail "no $library"
    soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == libvexm.so.0 ]] || fail "soname of $library is '$soname', not libvexm.so.0"
    exported=$(nm -D --defined-only "$library" | awk '{ print $NF }')
    others=$(grep -v '^vexm_' <<<"$exported" || true)
    [[ -z $others ]] || fail "$library exports more than vexm_ functions:"$'\n'"$others"
    grep -qx vexm_compress <<<"$exported" || fail "$library does not export vexm_compress"
  else
    compgen -G "$libdir/libvexm.so*" >/dev/null && fail "a static build installed a shared library"
    [[ -e $libdir/libvexm.a ]] || fail "no $libdir/libvexm.a"
  fi

  # C99 through pkg-config; the static library needs what its C++ code links.
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [[ $(pkg-config --variable=libdir vexm) == "$libdir" ]] || fail "vexm.pc names libdir $(pkg-config --variable=libdir vexm)"
  pc_flags=(--cflags --libs)
  [[ $shared == OFF ]] && pc_flags+=(--static)
  read -r -a c_flags <<<"$(pkg-config "${pc_flags[@]}" vexm)"
  c_program=$work/roundtrip-c-$shared
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/tests/consumers/c/roundtrip.c" -o "$c_program" "${c_flags[@]}"
  unset PKG_CONFIG_PATH

  # C++20 through the CMake package.
  cpp_build=$work/consumer-cpp-$shared
  cmake -S "$root/tests/consumers/cpp" -B "$cpp_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  grep -qx "vexm_DIR:PATH=$libdir/cmake/vexm" "$cpp_build/CMakeCache.txt" ||
    fail "the C++ consumer found another vexm: $(grep '^vexm_DIR' "$cpp_build/CMakeCache.txt")"
  cmake --build "$cpp_build" -j"$jobs" >/dev/null
  cpp_program=$cpp_build/roundtrip

  for program in "$c_program" "$cpp_program"; do
    if [[ $shared == ON ]]; then
      linked=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '$1 == "libvexm.so.0" { print $3 }')
      [[ $linked == "$libdir/libvexm.so.0" ]] || fail "$program loads libvexm.so.0 from '$linked'"
      LD_LIBRARY_PATH=$libdir "$program" || fail "$program failed"
    else
      [[ $(ldd "$program") == *libvexm* ]] && fail "$program loads a shared vexm"
      "$program" || fail "$program failed"
    fi
  done
  echo "   ok: library, headers, program, pkg-config and CMake package"
done
