#!/usr/bin/env bash
# The manual lints clean, `cmake --install` places the binary and the manual
# under --prefix and DESTDIR, the manual's socat example works, and cpack (in
# a build directory of its own, and through the README's package workflow)
# builds a .deb and a .tar.gz holding both, with the control fields the
# package should carry.
set -euo pipefail
cd "$(dirname "$0")/../.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "50-man-package: $*" >&2
    exit 1
}

# --- manual
# Whether an .Xr target is found depends on the manual pages this host has
# installed, not on farvik.1; every other message is a fault. mandoc notes
# its own missing database on standard error, which is about the host too.
status=0
lint=$(mandoc -Tlint -Wall man/farvik.1 2>/dev/null) || status=$?
[ "$status" -le 1 ] || fail "mandoc -Tlint exited with $status"
faults=$(printf '%s\n' "$lint" | grep -v -e '^$' -e 'referenced manual not found' || true)
[ -z "$faults" ] || fail "mandoc -Tlint -Wall reports:"$'\n'"$faults"
printf '%s\n' "$lint" | grep -e 'referenced manual not found' | sed 's/^/note: /' || true

# --- install
build=$tmp/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFARVIK_TESTS=OFF -DFARVIK_BENCH=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null

want_files=$'bin/farvik\nshare/man/man1/farvik.1'

# $1: the directory that stands for the prefix.
check_tree() {
    local root=$1
    local got
    got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
    [ "$got" = "$want_files" ] || fail "installed files under $root:"$'\n'"$got"
    [ -x "$root/bin/farvik" ] || fail "$root/bin/farvik is not executable"
    cmp -s "$root/share/man/man1/farvik.1" man/farvik.1 || fail "$root: manual differs from man/farvik.1"
    [ "$("$root/bin/farvik" -V)" = "farvik v1.0" ] || fail "$root/bin/farvik -V"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
check_tree "$tmp/prefix"

DESTDIR=$tmp/dest cmake --install "$build" --prefix /opt/farvik >/dev/null
[ "$(cd "$tmp/dest" && find . -mindepth 1 -maxdepth 2)" = $'./opt\n./opt/farvik' ] ||
    fail "DESTDIR install left files outside DESTDIR/opt/farvik"
check_tree "$tmp/dest/opt/farvik"

# --- the manual's socat example, on a UNIX socket instead of TCP port 7000
printf 'from the local side\n' >"$tmp/local.in"
printf 'from the peer\n' >"$tmp/peer.in"
sock=$tmp/sock
# With nofork the server's socat becomes farvik, so its status is farvik's.
timeout 60 socat UNIX-LISTEN:"$sock" \
    EXEC:"$tmp/prefix/bin/farvik -qq",nofork,fdin=6,fdout=7 <"$tmp/local.in" >"$tmp/local.out" &
server=$!
timeout 60 socat -t 30 UNIX-CONNECT:"$sock",retry=300,interval=0.1 - <"$tmp/peer.in" >"$tmp/peer.out"
wait "$server" || fail "farvik under socat EXEC exited with $?"
cmp -s "$tmp/local.out" "$tmp/peer.in" || fail "socat example: the peer's bytes did not reach descriptor 1"
cmp -s "$tmp/peer.out" "$tmp/local.in" || fail "socat example: the local bytes did not reach the peer"

# --- packages
# $1: the directory CPack wrote the packages to; $2: a scratch directory.
check_packages() {
    local dir=$1 scratch=$2
    local debs tgzs deb tgz contents got
    shopt -s nullglob
    debs=("$dir"/*.deb)
    tgzs=("$dir"/*.tar.gz)
    shopt -u nullglob
    [ "${#debs[@]}" -eq 1 ] || fail "expected one .deb in $dir, found ${#debs[@]}"
    [ "${#tgzs[@]}" -eq 1 ] || fail "expected one .tar.gz in $dir, found ${#tgzs[@]}"
    deb=${debs[0]}
    tgz=${tgzs[0]}

    contents=$(dpkg-deb -c "$deb")
    got=$(printf '%s\n' "$contents" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
    [ "$got" = $'./usr/bin/farvik\n./usr/share/man/man1/farvik.1' ] ||
        fail "files in $deb:"$'\n'"$got"
    printf '%s\n' "$contents" | grep -q -E '^-rwxr-xr-x root/root .* \./usr/bin/farvik$' ||
        fail "the binary in $deb is not an executable owned by root"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = farvik ] || fail "Package: $(field Package)"
    [ "$(field Version)" = 1.0 ] || fail "Version: $(field Version)"
    [ "$(field Maintainer)" = "farvik maintainers" ] || fail "Maintainer: $(field Maintainer)"
    [ "$(field Section)" = net ] || fail "Section: $(field Section)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "Architecture: $(field Architecture)"
    # farvik needs the C library alone; anything more means the build picked
    # up a dependency the product must not have.
    field Depends | grep -q -x -E 'libc6( \(>= [0-9.]+\))?' || fail "Depends: $(field Depends)"
    [ -n "$(field Description)" ] || fail "no Description in $deb"

    dpkg-deb -x "$deb" "$scratch"
    check_tree "$scratch/usr"

    got=$(tar tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)
    [ "$got" = "$want_files" ] || fail "files in $tgz:"$'\n'"$got"
}

(cd "$build" && cpack --config CPackConfig.cmake) >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
check_packages "$build/packages" "$tmp/deb"

# --- the README's commands, on the preset's build/ (the test workflow has
# built it already in CI). Packages of an earlier version must not linger.
rm -rf build/packages
cmake --workflow --preset package >"$tmp/workflow.log" 2>&1 ||
    { cat "$tmp/workflow.log" >&2; fail "cmake --workflow --preset package failed"; }
check_packages build/packages "$tmp/deb-preset"
DESTDIR=$tmp/dest-preset cmake --install build --prefix /usr/local >/dev/null
check_tree "$tmp/dest-preset/usr/local"

echo "manual lints clean; installs, socat example, .deb and .tar.gz checked"
