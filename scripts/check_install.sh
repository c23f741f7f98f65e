#!/usr/bin/env bash
# Builds vexm as a static and as a shared library, installs each with
# `cmake --install --prefix` into a scratch prefix other than the configured
# CMAKE_INSTALL_PREFIX (which must stay untouched), and builds and runs the
# programs of tests/consumers against the installed files only: the C one
# through the README's pkg-config lines and through the CMake package from a
# C-only project, the C++ one through the CMake package. The static build
# has the plain libdir lib, the shared one a libdir two levels deep, as
# Debian's multiarch one, and an absolute CMAKE_INSTALL_INCLUDEDIR; the
# shared build is then installed once more with an absolute
# CMAKE_INSTALL_LIBDIR, which fixes the prefix to the configured one. For the
# shared library it also checks that only vexm_ functions are exported and
# that the soname is libvexm.so.0. The static build also installs the Python
# module, which must import from the prefix. Every tree must also hold the
# companion commands, which run the vexm installed beside them, with their
# manual page links and their bash, zsh and fish completions.
#
#   scripts/check_install.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(($(nproc) < 8 ? $(nproc) : 8))
work=$(mktemp -d "${TMPDIR:-/tmp}/vexm-install.XXXXXX")
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_install: $*" >&2
  exit 1
}

# The README's pkg-config lines, each `cc app.c $(pkg-config ...)`.
mapfile -t readme_links < <(sed -n 's/^\(cc app\.c \$(pkg-config [^)]*)\).*/\1/p' "$root/README.md")
((${#readme_links[@]} >= 2)) || fail "README.md has ${#readme_links[@]} pkg-config lines, not the two expected"

# same_dir A B: A and B name the same existing directory.
same_dir() { [[ -d $1 && -d $2 && $(realpath "$1") == $(realpath "$2") ]]; }

# check_tree KIND PREFIX LIBDIR INCLUDEDIR: an installed tree, static or
# shared, with its libraries in LIBDIR and its headers in INCLUDEDIR.
check_tree() {
  local kind=$1 prefix=$2 libdir=$3 includedir=$4 name=$1-$(basename "$2")
  local status=0 usage programs=() line i

  # The installed program: no arguments, no input to filter, is a usage error.
  usage=$("$prefix/bin/vexm" </dev/null 2>&1) || status=$?
  [[ $status == 1 && $usage == *"{e|d}"* ]] || fail "vexm without arguments: exit $status, output: $usage"
  [[ $("$prefix/bin/vexm" --version) == "vexm 0.1.0" ]] || fail "installed vexm --version"
  [[ -f $prefix/share/man/man1/vexm.1 ]] || fail "no man page in $prefix/share/man/man1"
  [[ -f $prefix/share/bash-completion/completions/vexm ]] || fail "no bash completion in $prefix/share"
  check_companions "$prefix"
  cmp -s "$root/LICENSE" "$prefix/share/doc/vexm/LICENSE" || fail "no LICENSE in $prefix/share/doc/vexm"
  [[ -f $includedir/vexm/vexm.h && -f $includedir/vexm/vexm_cli.h && -f $includedir/vexm/version.h ]] ||
    fail "no headers in $includedir/vexm"

  if [[ $kind == shared ]]; then
    local library=$libdir/libvexm.so soname exported others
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

  # pkg-config finds the tree where it is, and each README line links.
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  same_dir "$(pkg-config --variable=prefix vexm)" "$prefix" || fail "vexm.pc names prefix $(pkg-config --variable=prefix vexm)"
  same_dir "$(pkg-config --variable=libdir vexm)" "$libdir" || fail "vexm.pc names libdir $(pkg-config --variable=libdir vexm)"
  same_dir "$(pkg-config --variable=includedir vexm)" "$includedir" ||
    fail "vexm.pc names includedir $(pkg-config --variable=includedir vexm)"
  grep -qx '# SPDX-License-Identifier: MIT' "$libdir/pkgconfig/vexm.pc" || fail "vexm.pc names no licence"
  for i in "${!readme_links[@]}"; do
    line=${readme_links[$i]/app.c/\"\$1\" -o \"\$2\"}
    programs+=("$work/pkg-config-$name-$i")
    bash -c "$line" bash "$root/tests/consumers/c/roundtrip.c" "${programs[-1]}" ||
      fail "the README's '${readme_links[$i]}' failed for the $kind library"
  done
  unset PKG_CONFIG_PATH

  # The CMake package, from a C-only and from a C++ project.
  local consumer build
  for consumer in c cpp; do
    build=$work/consumer-$consumer-$name
    cmake -S "$root/tests/consumers/$consumer" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    grep -qx "vexm_DIR:PATH=$libdir/cmake/vexm" "$build/CMakeCache.txt" ||
      fail "the $consumer consumer found another vexm: $(grep '^vexm_DIR' "$build/CMakeCache.txt")"
    cmake --build "$build" -j"$jobs" >/dev/null || fail "the $consumer consumer did not build against the $kind library"
    programs+=("$build/roundtrip")
  done

  local program linked
  for program in "${programs[@]}"; do
    if [[ $kind == shared ]]; then
      linked=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '$1 == "libvexm.so.0" { print $3 }')
      [[ $linked == "$libdir/libvexm.so.0" ]] || fail "$program loads libvexm.so.0 from '$linked'"
      LD_LIBRARY_PATH=$libdir "$program" || fail "$program failed"
    else
      [[ $(ldd "$program") == *libvexm* ]] && fail "$program loads a shared vexm"
      "$program" || fail "$program failed"
    fi
  done
  echo "   ok: $prefix: library, headers, program and companions, licence, pkg-config and CMake package (C and C++)"
}

# check_python PREFIX: the Python module installed in PREFIX's site-packages
# imports from there and round-trips, with no other file of the build, and
# its metadata gives the version and the codec's entry point.
check_python() {
  local prefix=$1 site found
  site=$(compgen -G "$prefix/lib/python3*/site-packages" | head -n 1) || true
  [[ -n $site && -f $site/vexm/__init__.py ]] || fail "no vexm package in $prefix/lib/python3*/site-packages"
  found=$(cd "$work" && PYTHONPATH=$site /usr/bin/python3 -c '
import importlib.metadata, vexm
data = b"installed " * 5000
assert vexm.decompress(vexm.compress(data)) == data
assert importlib.metadata.version("vexm") == vexm.__version__
assert [e.value for e in importlib.metadata.entry_points(group="numcodecs.codecs")] == ["vexm.numcodecs:Vexm"]
print(vexm.__file__)') || fail "the installed Python module failed in $site"
  [[ $found == "$site/vexm/__init__.py" ]] || fail "python imported vexm from $found, not from $site"
  echo "   ok: $site: the Python module"
}

# check_companions PREFIX: the companion commands in PREFIX/bin run the vexm
# beside them (none is on the PATH), and each command has its manual page
# and completions where bash, zsh and fish look for them.
check_companions() {
  local prefix=$1 bin=$1/bin share=$1/share command data=$work/companion-data
  for command in vexmcat unvexm vexmgrep vexmdiff vexmcmp vexmless vexmmore; do
    [[ -x $bin/$command ]] || fail "no $bin/$command"
    [[ -e $share/man/man1/$command.1 ]] || fail "no manual page $share/man/man1/$command.1"
    [[ -e $share/fish/vendor_completions.d/$command.fish ]] || fail "no fish completion for $command"
  done
  for command in vexmcat unvexm; do
    [[ -e $share/bash-completion/completions/$command ]] || fail "no bash completion for $command"
  done
  [[ -f $share/zsh/site-functions/_vexm && -f $share/fish/vendor_completions.d/vexm.fish ]] ||
    fail "no zsh or fish completion in $share"
  rm -rf "$data" && mkdir "$data"
  printf 'one error\ntwo\n' >"$data/plain.log"
  printf 'three error\nfour error\n' >"$data/packed.log"
  "$bin/vexm" -q "$data/packed.log" || fail "installed vexm could not compress"
  local got
  got=$(cd "$data" && env PATH=/usr/bin:/bin "$bin/vexmgrep" -c error plain.log packed.log.vx) ||
    fail "installed vexmgrep failed"
  [[ $got == $'plain.log:1\npacked.log.vx:2' ]] || fail "installed vexmgrep -c printed: $got"
  env PATH=/usr/bin:/bin "$bin/vexmcat" "$data/packed.log.vx" | cmp -s - "$data/packed.log" ||
    fail "installed vexmcat did not restore"
  env PATH=/usr/bin:/bin "$bin/vexmcmp" -s "$data/packed.log.vx" "$data/packed.log" ||
    fail "installed vexmcmp found a difference"
}

# configure_and_build BUILD CMAKE_ARGS...: the library and the program, warnings as errors.
configure_and_build() {
  local build=$1
  shift
  cmake -S "$root" -B "$build" -DVEXM_BUILD_TESTS=OFF -DVEXM_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
}

echo "-- static library, installed under a prefix other than the configured one"
configured=$work/configured-static
prefix=$work/static
configure_and_build "$work/build-static" -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$configured" \
  -DCMAKE_INSTALL_LIBDIR=lib -DVEXM_BUILD_PYTHON=ON
cmake --install "$work/build-static" --prefix "$prefix" >/dev/null
[[ -e $configured ]] && fail "cmake --install --prefix $prefix wrote to the configured $configured"
check_tree static "$prefix" "$prefix/lib" "$prefix/include"
check_python "$prefix"

echo "-- shared library, installed under a prefix other than the configured one"
configured=$work/configured-shared
prefix=$work/shared
multiarch=lib/$(cc -dumpmachine)
configure_and_build "$work/build-shared" -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX="$configured" \
  -DCMAKE_INSTALL_LIBDIR="$multiarch" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/headers"
cmake --install "$work/build-shared" --prefix "$prefix" >/dev/null
[[ -e $configured ]] && fail "cmake --install --prefix $prefix wrote to the configured $configured"
check_tree shared "$prefix" "$prefix/$multiarch" "$prefix/headers"

echo "-- shared library, absolute CMAKE_INSTALL_LIBDIR, installed under the configured prefix"
prefix=$work/shared-absolute
configure_and_build "$work/build-shared" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
  -DCMAKE_INSTALL_INCLUDEDIR=include
cmake --install "$work/build-shared" >/dev/null
check_tree shared "$prefix" "$prefix/lib" "$prefix/include"
