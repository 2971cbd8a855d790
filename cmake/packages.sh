#!/bin/sh
# The Debian packages that building and testing need, and the one place that
# installs the missing ones: ./simhost runs it before its first build,
# ./run-tests before every run, .ci/run before its formatting check.
#
#   cmake/packages.sh build [NAME]   what configuring and building needs
#   cmake/packages.sh test [NAME]    that, and what the whole suite and CI need
#
# Run as root, it installs what is missing with apt-get; otherwise it names
# the missing packages and the command that installs them, and exits 1.
# NAME is the program its messages speak for (default: packages.sh). A
# package counts as there when its probe is: a command on PATH, or a file
# (a shell pattern) under $ZUL_PACKAGE_ROOT (default /, set by its tests).
set -u

# package           probe                                                   needed to
list='
cmake               command:cmake                                           build
ninja-build         command:ninja                                           build
g++                 command:g++                                             build
libgtest-dev        /usr/include/gtest/gtest.h                              build
libgmock-dev        /usr/include/gmock/gmock.h                              build
libbenchmark-dev    /usr/include/benchmark/benchmark.h                      build
libxml2-dev         /usr/include/libxml2/libxml/parser.h                    build
libarchive-dev      /usr/include/archive.h                                  build
libssl-dev          /usr/include/openssl/evp.h                              build
zlib1g-dev          /usr/include/zlib.h                                     build
clang               command:clang++                                         test
clang-format        command:clang-format                                    test
binutils            command:readelf                                         test
jq                  command:jq                                              test
strace              command:strace                                          test
libclang-rt-dev     /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a test
'

purpose="${1:-}"
name="${2:-packages.sh}"
case "$purpose" in
build | test) ;;
*)
    echo "usage: cmake/packages.sh build|test [NAME]" >&2
    exit 2
    ;;
esac
root="${ZUL_PACKAGE_ROOT:-}"

# Whether a file matching the pattern (under the package root) exists.
file_there() {
    for f in $root$1; do
        [ -e "$f" ] && return 0
    done
    return 1
}

missing=""
while read -r package probe needed; do
    [ -n "$package" ] || continue
    [ "$needed" = build ] || [ "$purpose" = test ] || continue
    case "$probe" in
    command:*) command -v "${probe#command:}" >/dev/null 2>&1 || missing="$missing $package" ;;
    *) file_there "$probe" || missing="$missing $package" ;;
    esac
done <<EOF
$list
EOF
missing="${missing# }"
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "$name: missing packages: $missing" >&2
    echo "$name: install them with: sudo apt-get install $missing" >&2
    exit 1
fi
echo "$name: installing the missing packages: $missing" >&2
# shellcheck disable=SC2086 # one word a package
if apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null; then
    exit 0
fi
echo "$name: installing failed: apt-get install $missing" >&2
exit 1
