#!/usr/bin/env bash
# The pcap files of -w as tshark reads them: over loopback TCP (IPv4 and
# IPv6, 6 and 7 one socket) and over pipes, with pieces above a segment's
# payload, `tshark -z follow,tcp,raw` gives back both directions byte for
# byte, and with checksums checked no packet is bad, malformed or an expert
# error; an SMTP session with a scripted server and an HTTP fetch from
# python3's http.server through farvik are dissected as SMTP and HTTP (the
# commands and the status lines). Skips, saying so, where tshark or python3
# is missing (fails in CI, which installs them). Builds farvik first when run alone.
set -euo pipefail
cd "$(dirname "$0")/../.."

# CI installs both (tools/deps --checks): there a missing one fails.
for tool in tshark python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [ -n "${FARVIK_CI-}" ]; then
            echo "55-pcap-tshark: $tool is not installed" >&2
            exit 1
        fi
        echo "55-pcap-tshark: skipped: $tool is not installed"
        exit 0
    fi
done
if [ ! -f build/CMakeCache.txt ]; then
    tools/deps
    cmake --preset default >/dev/null
fi
cmake --build --preset default --target farvik >/dev/null
farvik=$PWD/build/farvik

tmp=$(mktemp -d)
server=""
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
# tshark keeps its profile under $HOME; the check leaves the user's alone.
export HOME=$tmp

fail() {
    echo "55-pcap-tshark: $*" >&2
    exit 1
}

# Runs a command with a loopback TCP connection on its 6 and 7:
#   launch.py pair FAMILY IN6 OUT7 -- CMD...  the other end fed IN6 (then
#                                             shut down) and read into OUT7;
#                                             FAMILY 4, 6, or m: IPv4 on an
#                                             IPv6 socket (IPv4-mapped)
#   launch.py connect PORT SCRIPT OUT -- CMD...
#       connected to 127.0.0.1:PORT, its 0 and 1 pipes that play SCRIPT as
#       a client would: "> text" writes text and CR LF to 0, "< prefix"
#       reads lines from 1 until one starts with prefix; then 0 is ended and
#       the rest of 1 read; all of 1 goes to OUT
# and exits with the command's status.
cat >"$tmp/launch.py" <<'PY'
import os, socket, sys, threading
mode = sys.argv[1]
cmd = sys.argv[sys.argv.index("--") + 1:]
if mode == "pair":
    # "m": an IPv6 socket that carries IPv4, its addresses IPv4-mapped.
    family = socket.AF_INET if sys.argv[2] == "4" else socket.AF_INET6
    host = {"4": "127.0.0.1", "6": "::1", "m": "::"}[sys.argv[2]]
    lst = socket.socket(family, socket.SOCK_STREAM)
    if sys.argv[2] == "m":
        lst.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    lst.bind((host, 0))
    lst.listen(1)
    port = lst.getsockname()[1]
    ours = socket.create_connection(("127.0.0.1" if sys.argv[2] == "m" else host, port))
    theirs, _ = lst.accept()
    lst.close()
else:
    ours = None
    theirs = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
pid = os.fork()
if pid == 0:
    if ours is None:
        os.dup2(in_r, 0)
        os.dup2(out_w, 1)
    os.dup2(theirs.fileno(), 6)
    os.dup2(theirs.fileno(), 7)
    if ours is None:
        for fd in (in_r, in_w, out_r, out_w):
            if fd not in (0, 1, 6, 7):
                os.close(fd)
    os.execvp(cmd[0], cmd)
theirs.close()
if ours is not None:
    def feed():
        with open(sys.argv[3], "rb") as f:
            ours.sendall(f.read())
        ours.shutdown(socket.SHUT_WR)
    t = threading.Thread(target=feed)
    t.start()
    with open(sys.argv[4], "wb") as out:
        while True:
            b = ours.recv(1 << 20)
            if not b:
                break
            out.write(b)
    t.join()
else:
    os.close(in_r)
    os.close(out_w)
    fromfarvik = os.fdopen(out_r, "rb")
    with open(sys.argv[4], "wb") as out:
        for step in open(sys.argv[3], "rb").read().split(b"\n"):
            if step.startswith(b">"):
                os.write(in_w, step[2:] + b"\r\n")
            elif step.startswith(b"< "):
                while True:
                    line = fromfarvik.readline()
                    out.write(line)
                    if not line or line.startswith(step[2:]):
                        break
        os.close(in_w)
        out.write(fromfarvik.read())
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
PY

ts() { tshark "$@" 2>/dev/null; }

# No packet with a bad or unverified checksum, none malformed, no expert
# error; and the file has packets at all.
checksums() {
    local file=$1 bad n
    bad=$(ts -r "$file" -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE \
        -Y 'tcp.checksum.status != 1 || ip.checksum.status == 0 || _ws.malformed || _ws.expert.severity == error')
    [ -z "$bad" ] || fail "$file: packets tshark marks bad:"$'\n'"$bad"
    n=$(ts -r "$file" | wc -l)
    [ "$n" -ge 5 ] || fail "$file: only $n packets"
}

# The two directions of tshark's raw follow (lines of one node indented,
# the other's not) against the hex of the two inputs, either way round.
follows() {
    local file=$1 a=$2 b=$3 text one two wanta wantb
    text=$(ts -r "$file" -q -z follow,tcp,raw,0 | sed -n '/^Node 1:/,/^=====/p' | sed '1d;$d')
    one=$(printf '%s\n' "$text" | grep -v $'^\t' | tr -d '\n' || true)
    two=$(printf '%s\n' "$text" | grep $'^\t' | tr -d '\t\n' || true)
    wanta=$(od -An -v -tx1 "$a" | tr -d ' \n')
    wantb=$(od -An -v -tx1 "$b" | tr -d ' \n')
    if ! { [ "$one" = "$wanta" ] && [ "$two" = "$wantb" ]; } &&
        ! { [ "$one" = "$wantb" ] && [ "$two" = "$wanta" ]; }; then
        fail "$file: tshark's follow does not give back both directions (${#one} and ${#two} hex digits, want ${#wanta} and ${#wantb})"
    fi
}

head -c 3000000 /dev/urandom >"$tmp/in0"
head -c 2000000 /dev/urandom >"$tmp/in6"

# --- both directions, over IPv4, IPv6, IPv4-mapped IPv6 (written as IPv4)
# and pipes
for family in 4 6 m; do
    pcap=$tmp/tcp$family.pcap
    python3 "$tmp/launch.py" pair "$family" "$tmp/in6" "$tmp/out7" -- \
        "$farvik" -qq -b 1048576 -w "$pcap" <"$tmp/in0" >"$tmp/out1" ||
        fail "IPv$family: farvik failed"
    cmp -s "$tmp/in0" "$tmp/out7" || fail "IPv$family: 0 to 7 differs"
    cmp -s "$tmp/in6" "$tmp/out1" || fail "IPv$family: 6 to 1 differs"
    checksums "$pcap"
    follows "$pcap" "$tmp/in0" "$tmp/in6"
    ipv=$(ts -r "$pcap" -c 1 -T fields -e ip.version | tr -d "\n")
    [ "$ipv" = "${family/m/4}" ] || fail "IPv$family: the packets are IPv$ipv"
done
"$farvik" -qq -b 65536 -w "$tmp/pipes.pcap" <"$tmp/in0" >"$tmp/out1" 6<"$tmp/in6" 7>"$tmp/out7" ||
    fail "pipes: farvik failed"
checksums "$tmp/pipes.pcap"
follows "$tmp/pipes.pcap" "$tmp/in0" "$tmp/in6"

# A free port on the loopback for a server.
freeport() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits until a server listens on `port`.
listening() {
    local port=$1 k
    for k in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no server on port $port"
}

# --- an SMTP session with a scripted server
cat >"$tmp/smtpd.py" <<'PY'
import socket, sys
lst = socket.socket()
lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind(("127.0.0.1", int(sys.argv[1])))
lst.listen(4)
while True:
    c, _ = lst.accept()
    f = c.makefile("rb")
    c.sendall(b"220 mail.example ESMTP\r\n")
    indata = False
    for line in f:
        if indata:
            if line == b".\r\n":
                indata = False
                c.sendall(b"250 2.0.0 queued\r\n")
            continue
        verb = line[:4].upper()
        if verb == b"EHLO":
            c.sendall(b"250-mail.example\r\n250 8BITMIME\r\n")
        elif verb == b"DATA":
            indata = True
            c.sendall(b"354 end with .\r\n")
        elif verb == b"QUIT":
            c.sendall(b"221 2.0.0 bye\r\n")
            break
        else:
            c.sendall(b"250 2.1.0 ok\r\n")
    f.close()
    c.close()
PY
port=$(freeport)
smtpport=$port
python3 "$tmp/smtpd.py" "$port" &
server=$!
listening "$port"
cat >"$tmp/smtp.in" <<'SMTP'
< mail.example
> EHLO client.example
< 250 
> MAIL FROM:<a@example.org>
< 250 
> RCPT TO:<b@example.org>
< 250 
> DATA
< 354 
> Subject: hi
>
> hello
> .
< 250 
> QUIT
< 221 
SMTP
python3 "$tmp/launch.py" connect "$port" "$tmp/smtp.in" "$tmp/smtp.out" -- "$farvik" -qq -s "220 " -w "$tmp/smtp.pcap" ||
    fail "SMTP: farvik failed"
grep -q '^221 ' "$tmp/smtp.out" || fail "SMTP: no 221 through farvik"
checksums "$tmp/smtp.pcap"
smtp=$(ts -r "$tmp/smtp.pcap" -d "tcp.port==$port,smtp" -Y smtp -T fields -e smtp.req.command -e smtp.response.code)
for want in EHLO MAIL RCPT DATA QUIT 220 250 354 221; do
    printf '%s\n' "$smtp" | grep -qw "$want" || fail "SMTP: tshark shows no $want:"$'\n'"$smtp"
done
kill "$server"
wait "$server" 2>/dev/null || true
server=""

# --- an HTTP fetch from python3's http.server
mkdir "$tmp/www"
head -c 100000 /dev/urandom | od -An -tx1 >"$tmp/www/page.txt"
port=$(freeport)
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$port" >/dev/null 2>&1 &
server=$!
listening "$port"
printf '> GET /page.txt HTTP/1.0\n> Host: 127.0.0.1\n>\n' >"$tmp/http.in"
python3 "$tmp/launch.py" connect "$port" "$tmp/http.in" "$tmp/http.out" -- "$farvik" -qq -b 65536 -w "$tmp/http.pcap" ||
    fail "HTTP: farvik failed"
head -1 "$tmp/http.out" | grep -q '^HTTP/1.0 200 ' || fail "HTTP: no 200 through farvik"
checksums "$tmp/http.pcap"
http=$(ts -r "$tmp/http.pcap" -d "tcp.port==$port,http" -Y http -T fields -e http.request.method -e http.request.uri -e http.response.code)
printf '%s\n' "$http" | grep -q 'GET.*/page.txt' || fail "HTTP: tshark shows no GET:"$'\n'"$http"
printf '%s\n' "$http" | grep -qw 200 || fail "HTTP: tshark shows no 200:"$'\n'"$http"
ts -r "$tmp/http.pcap" -q -z follow,tcp,raw,0 >/dev/null
[ -z "${PCAP_TSHARK_SHOW:-}" ] || { ts -r "$tmp/smtp.pcap" -d "tcp.port==$smtpport,smtp" -Y smtp; ts -r "$tmp/http.pcap" -d "tcp.port==$port,http" -Y http; }
echo "55-pcap-tshark: passed"
