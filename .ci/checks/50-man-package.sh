#!/usr/bin/env bash
# The manual lints clean, `cmake --install` places the binary, the compressed
# manual, the copyright file and the changelog under --prefix and DESTDIR
# (--strip strips the binary), the socat examples of the manual and the
# README work, and cpack (in a build directory of its own, and through the
# README's package workflow) builds a .deb and a .tar.gz holding those files,
# the .deb with the control fields it should carry and no lintian error or
# warning.
#
# Runs by itself from a clean tree: it builds everything it needs. The
# README's package workflow at the end uses the preset's build/, which the
# test workflow has built already when CI gets here, and which the workflow
# configures and builds itself when it is missing.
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

# --- the licence: the Debian copyright file carries the same text as LICENSE
# (compared word by word; the copyright file's lines are indented, and " ."
# stands for an empty line).
words() { tr -s ' \n' '\n\n' | grep -v -x -e '' -e '\.'; }
license_body=$(sed -n '/^Redistribution/,$p' LICENSE | words)
copyright_body=$(sed -n '/^License: BSD-2-Clause$/,$p' packaging/copyright | sed -n '/Redistribution/,$p' | words)
[ -n "$license_body" ] && [ "$license_body" = "$copyright_body" ] ||
    fail "the licence in packaging/copyright differs from LICENSE"
grep -q -x 'Copyright (c) 2026 The farvik developers' LICENSE || fail "LICENSE: copyright line"
grep -q -x 'Copyright: 2026 The farvik developers' packaging/copyright || fail "packaging/copyright: copyright line"

# --- install, from a build with debug information, so that --strip and the
# packages have something to strip
build=$tmp/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DFARVIK_TESTS=OFF -DFARVIK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

want_files=$'bin/farvik\nshare/doc/farvik/changelog.gz\nshare/doc/farvik/copyright\nshare/man/man1/farvik.1.gz'

# $1: a file that must be gzip data made with -n: no name, no time stamp.
check_gzip() {
    local flags mtime
    gzip -t "$1" || fail "$1 is not gzip data"
    flags=$(od -An -tu1 -j3 -N1 "$1" | tr -d ' ')
    mtime=$(od -An -tu4 -j4 -N4 "$1" | tr -d ' ')
    [ "$flags" -eq 0 ] && [ "$mtime" -eq 0 ] || fail "$1 keeps a name or a time stamp (flags $flags, mtime $mtime)"
}

# $1: the binary; $2: "stripped" or "unstripped".
check_symbols() {
    local symtab=no
    readelf -S -W "$1" | grep -q -E '\.symtab|\.debug_info' && symtab=yes
    case $2 in
    stripped) [ "$symtab" = no ] || fail "$1 is not stripped" ;;
    unstripped) [ "$symtab" = yes ] || fail "$1 has no symbols: the build is not the one asked for" ;;
    esac
}

# $1: the directory that stands for the prefix.
check_tree() {
    local root=$1
    local got
    got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
    [ "$got" = "$want_files" ] || fail "installed files under $root:"$'\n'"$got"
    [ -x "$root/bin/farvik" ] || fail "$root/bin/farvik is not executable"
    check_gzip "$root/share/man/man1/farvik.1.gz"
    check_gzip "$root/share/doc/farvik/changelog.gz"
    gzip -dc "$root/share/man/man1/farvik.1.gz" | cmp -s - man/farvik.1 ||
        fail "$root: manual differs from man/farvik.1"
    gzip -dc "$root/share/doc/farvik/changelog.gz" | cmp -s - packaging/changelog ||
        fail "$root: changelog differs from packaging/changelog"
    cmp -s "$root/share/doc/farvik/copyright" packaging/copyright ||
        fail "$root: copyright differs from packaging/copyright"
    [ "$("$root/bin/farvik" -V)" = "farvik v1.0" ] || fail "$root/bin/farvik -V"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
check_tree "$tmp/prefix"
check_symbols "$tmp/prefix/bin/farvik" unstripped
cmake --install "$build" --prefix "$tmp/stripped" --strip >/dev/null
check_tree "$tmp/stripped"
check_symbols "$tmp/stripped/bin/farvik" stripped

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

# --- the README's socat server with fork, where a shell gives every
# connection a program of its own on descriptors 0 and 1 (here one that
# names its shell, so that two connections must get different lines)
sock=$tmp/forksock
timeout 60 socat UNIX-LISTEN:"$sock",fork \
    SYSTEM:"echo conn \$\$ | exec $tmp/prefix/bin/farvik -qq >/dev/null",nofork,fdin=6,fdout=7 </dev/null &
server=$!
for n in 1 2; do
    printf 'discarded\n' | timeout 30 socat -t 10 UNIX-CONNECT:"$sock",retry=300,interval=0.1 - >"$tmp/conn$n.out"
    grep -q -x -E 'conn [0-9]+' "$tmp/conn$n.out" || fail "socat fork example: connection $n got '$(cat "$tmp/conn$n.out")'"
done
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
cmp -s "$tmp/conn1.out" "$tmp/conn2.out" && fail "socat fork example: both connections got the same program's output"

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
    [ "$got" = "$(printf '%s\n' "$want_files" ./usr/share/lintian/overrides/farvik | sed -E 's#^(bin|share)/#./usr/&#' | LC_ALL=C sort)" ] ||
        fail "files in $deb:"$'\n'"$got"
    printf '%s\n' "$contents" | grep -q -E '^-rwxr-xr-x root/root .* \./usr/bin/farvik$' ||
        fail "the binary in $deb is not an executable owned by root"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = farvik ] || fail "Package: $(field Package)"
    [ "$(field Version)" = 1.0 ] || fail "Version: $(field Version)"
    [ "$(field Maintainer)" = "The farvik developers <farvik@invalid>" ] || fail "Maintainer: $(field Maintainer)"
    [ "$(field Section)" = net ] || fail "Section: $(field Section)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "Architecture: $(field Architecture)"
    # farvik needs the C library alone; anything more means the build picked
    # up a dependency the product must not have.
    field Depends | grep -q -x -E 'libc6( \(>= [0-9.]+\))?' || fail "Depends: $(field Depends)"
    [ -n "$(field Description)" ] || fail "no Description in $deb"

    # The changelog's latest entry is this version.
    [ "$(head -n 1 packaging/changelog)" = "farvik ($(field Version)) unstable; urgency=medium" ] ||
        fail "packaging/changelog does not start with an entry for $(field Version)"

    local lint lint_status=0
    lint=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || lint_status=$?
    printf '%s\n' "$lint" | grep -v -x 'running with root privileges is not recommended!' | sed 's/^/lintian: /' || true
    [ "$lint_status" -eq 0 ] || fail "lintian reports errors or warnings on $deb (status $lint_status)"

    # Unpacked, less the overrides (which only the .deb carries), the tree is
    # the one `cmake --install` makes.
    dpkg-deb -x "$deb" "$scratch"
    rm "$scratch/usr/share/lintian/overrides/farvik"
    rmdir "$scratch/usr/share/lintian/overrides" "$scratch/usr/share/lintian"
    check_tree "$scratch/usr"
    check_symbols "$scratch/usr/bin/farvik" stripped

    got=$(tar tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)
    [ "$got" = "$want_files" ] || fail "files in $tgz:"$'\n'"$got"
    mkdir "$scratch/tgz"
    tar xzf "$tgz" -C "$scratch/tgz" --strip-components=1
    check_tree "$scratch/tgz"
    check_symbols "$scratch/tgz/bin/farvik" stripped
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

echo "manual lints clean; installs, socat examples, .deb (lintian clean) and .tar.gz checked"
