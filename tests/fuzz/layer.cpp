#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
ssize_t __real_read(int fd, void* buf, size_t len);
ssize_t __real_write(int fd, const void* buf, size_t len);
ssize_t __real_send(int fd, const void* buf, size_t len, int flags);
int __real_pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* timeout,
                   const sigset_t* mask);
int __real_fcntl(int fd, int cmd, ...);
int __real_fstat(int fd, struct stat* st);
int __real_isatty(int fd);
int __real_shutdown(int fd, int how);
int __real_close(int fd);
int __real_getsockopt(int fd, int level, int name, void* value, socklen_t* len);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int __real_clock_gettime(clockid_t id, timespec* ts);
void* __real_malloc(size_t size);
int __real_raise(int sig);
[[noreturn]] void __real__exit(int status);
}

namespace layer {

world w;

namespace {

// Thread-local: the fuzzer's own threads must never meet the script.
thread_local bool active = false;

// Each consulting call may take one script byte; past the script, a sound
// relay needs only a few calls per descriptor to finish.
constexpr std::size_t slack = 1000;

// The next script byte, or -1 once the script is spent.
int next()
{
    if (++w.steps > w.length + slack)
        fail("more than %zu calls for a script of %zu bytes: the relay does not finish", w.length + slack,
             w.length);
    if (w.at >= w.length)
        return -1;
    return w.script[w.at++];
}

// After a failure the relay must return at once, touching no descriptor.
void notafterfailure(const char* call, int fd)
{
    if (w.failed)
        fail("%s(%d) after a failed call (code %u due)", call, fd, w.want);
}

void failnow(rcode code)
{
    w.failed = true;
    w.want = code;
}

input* inputof(int fd)
{
    for (input& i : w.in)
        if (i.fd == fd)
            return &i;
    return nullptr;
}

output* outputof(int fd)
{
    for (output& o : w.out)
        if (o.fd == fd)
            return &o;
    return nullptr;
}

bool greeted(const output& o) { return o.written >= o.greetlen; }
bool swallowed(const input& i) { return i.delivered >= i.swallowlen; }
bool greetingsout() { return greeted(w.out[0]) && greeted(w.out[1]); }

// out[0] is descriptor 7 and out[1] descriptor 1: -M (1) goes first.
const output& firstgreeting() { return w.out[1]; }

fdmode* modeof(int fd) { return fd >= 0 && fd < 8 ? &w.modes[fd] : nullptr; }

// Checks the bytes an output is offered: the greeting, then its feeder's
// bytes past the swallow string, in order, none that was not read yet.
void checkoffered(const output& o, const std::uint8_t* p, std::size_t len)
{
    const input& from = w.in[o.feeder];
    for (std::size_t k = 0; k < len; ++k) {
        const std::uint64_t pos = o.written + k;
        if (pos < o.greetlen) {
            if (p[k] != static_cast<std::uint8_t>(o.greeting[pos]))
                fail("fd %d: greeting byte %llu wrong", o.fd, static_cast<unsigned long long>(pos));
            continue;
        }
        const std::uint64_t r = pos - o.greetlen;
        if (r >= relayed(from))
            fail("fd %d: offered relay byte %llu, but only %llu were read", o.fd,
                 static_cast<unsigned long long>(r), static_cast<unsigned long long>(relayed(from)));
        if (p[k] != gen(o.feeder, from.swallowlen + r))
            fail("fd %d: relay byte %llu is not the one read there (doubled, lost or out of order)", o.fd,
                 static_cast<unsigned long long>(r));
    }
}

ssize_t put(int fd, const void* buf, size_t len, const char* call)
{
    if (fd == 2) {
        if (!w.trace)
            fail("%s(2) without trace lines", call);
        w.lastmove = w.now;
        return static_cast<ssize_t>(len);
    }
    output* o = outputof(fd);
    if (o == nullptr)
        fail("%s(%d): not an output", call, fd);
    notafterfailure(call, fd);
    if (o->endasked || o->closed)
        fail("%s(%d) after its end was passed on", call, fd);
    if (len == 0)
        fail("%s(%d) of no bytes", call, fd);
    if (o != &firstgreeting() && !greeted(firstgreeting()))
        fail("%s(%d) before the -M greeting was out", call, fd);
    if (o->written >= o->greetlen && len > w.piece)
        fail("%s(%d) of %zu bytes, more than a piece of %u", call, fd, len, w.piece);
    checkoffered(*o, static_cast<const std::uint8_t*>(buf), len);

    const int op = next();
    size_t n = len;
    if (op >= 0) {
        switch (op & 3) {
        case 0: break;
        case 1: n = len > 1 ? 1 + static_cast<size_t>(op >> 2) % (len - 1) : len; break;
        case 2: errno = EAGAIN; return -1;
        default:
            errno = (op & 4) != 0 ? EPIPE : EIO;
            failnow(RC_WRITE);
            return -1;
        }
    }
    o->written += n;
    w.lastmove = w.now;
    return static_cast<ssize_t>(n);
}

// The descriptors a wait may ask for: inputs not ended, outputs not ended;
// their bit in a ready mask, in the order 0, 1, 6, 7.
constexpr int waitfds[] = {0, 1, 6, 7};

void checkasked(int nfds, const fd_set* rd, const fd_set* wr, int& asked)
{
    asked = 0;
    for (int fd = 0; fd < nfds; ++fd) {
        const bool r = rd != nullptr && FD_ISSET(fd, rd);
        const bool x = wr != nullptr && FD_ISSET(fd, wr);
        if (!r && !x)
            continue;
        const input* i = inputof(fd);
        const output* o = outputof(fd);
        if (r && (i == nullptr || i->ended))
            fail("wait to read %d, which is no input or has ended", fd);
        if (x && (o == nullptr || o->endasked))
            fail("wait to write %d, which is no output or has ended", fd);
        ++asked;
    }
    if (asked == 0)
        fail("wait for nothing: it would never return");
    if (!greetingsout()) {
        const output& g = greeted(firstgreeting()) ? w.out[0] : w.out[1];
        if (asked != 1 || wr == nullptr || !FD_ISSET(g.fd, wr))
            fail("a wait while greeting %d that is not for room on it", g.fd);
    }
}

bool onlywrite2(int nfds, const fd_set* rd, const fd_set* wr)
{
    if (wr == nullptr || nfds != 3 || !FD_ISSET(2, wr))
        return false;
    for (int fd = 0; fd < nfds; ++fd)
        if ((rd != nullptr && FD_ISSET(fd, rd)) || (fd != 2 && FD_ISSET(fd, wr)))
            return false;
    return true;
}

int ready(int nfds, fd_set* rd, fd_set* wr, int mask)
{
    fd_set r;
    fd_set x;
    FD_ZERO(&r);
    FD_ZERO(&x);
    int count = 0;
    for (int pass = 0; pass < 2 && count == 0; ++pass) {
        for (int b = 0; b < 4; ++b) {
            const int fd = waitfds[b];
            if (fd >= nfds || (pass == 0 && (mask & (1 << b)) == 0))
                continue;
            if (rd != nullptr && FD_ISSET(fd, rd)) {
                FD_SET(fd, &r);
                ++count;
            }
            if (wr != nullptr && FD_ISSET(fd, wr)) {
                FD_SET(fd, &x);
                ++count;
            }
        }
    }
    if (rd != nullptr)
        *rd = r;
    if (wr != nullptr)
        *wr = x;
    return count;
}

} // namespace

std::uint8_t gen(int input, std::uint64_t pos)
{
    std::uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(input + 1) * 0xC2B2AE3D27D4EB4FULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    return static_cast<std::uint8_t>(1 + x % 255);
}

std::uint64_t relayed(const input& i) { return i.delivered > i.swallowlen ? i.delivered - i.swallowlen : 0; }

void activate(bool on) { active = on; }

void fail(const char* format, ...)
{
    active = false;
    std::va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "relay layer: ");
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::abort();
}

} // namespace layer

using namespace layer;

extern "C" {

ssize_t __wrap_read(int fd, void* buf, size_t len)
{
    if (!active)
        return __real_read(fd, buf, len);
    input* i = inputof(fd);
    if (i == nullptr)
        fail("read(%d): not an input", fd);
    notafterfailure("read", fd);
    if (i->ended)
        fail("read(%d) after it ended", fd);
    if (len == 0)
        fail("read(%d) of no bytes", fd);
    if (!greetingsout())
        fail("read(%d) before the greetings were out", fd);
    if (!swallowed(*i)) {
        if (len > i->swallowlen - i->delivered)
            fail("read(%d) of %zu bytes reaches past the swallow string", fd, len);
        if (i == &w.in[1] && !swallowed(w.in[0]))
            fail("read(6) for -s before -S was swallowed");
    } else {
        if (!swallowed(w.in[0]) || !swallowed(w.in[1]))
            fail("relay read(%d) before both swallow strings", fd);
        if (len > w.piece)
            fail("read(%d) of %zu bytes, more than a piece of %u", fd, len, w.piece);
        const output& o = w.out[i == &w.in[0] ? 0 : 1];
        if (o.written - o.greetlen != relayed(*i))
            fail("read(%d) while %llu bytes of the last piece wait", fd,
                 static_cast<unsigned long long>(relayed(*i) - (o.written - o.greetlen)));
        if (w.endfirst && w.relayended)
            fail("read(%d) with -e after an input ended", fd);
    }

    const int op = next();
    size_t n = 0;
    switch (op < 0 ? 5 : op & 7) {
    case 4: errno = EAGAIN; return -1;
    case 5: n = 0; break;
    case 6:
        errno = (op & 8) != 0 ? EINTR : EIO;
        failnow(RC_READ);
        return -1;
    case 7: n = len; break;
    default: n = std::min(len, static_cast<size_t>(1 + (op >> 3))); break;
    }
    w.lastmove = w.now;
    const int index = i == &w.in[0] ? 0 : 1;
    if (n == 0) {
        i->ended = true;
        if (!swallowed(*i))
            failnow(RC_EOF);
        else
            w.relayended = true;
        return 0;
    }
    auto* p = static_cast<std::uint8_t*>(buf);
    for (size_t k = 0; k < n; ++k)
        p[k] = gen(index, i->delivered + k);
    if (i->corrupt >= i->delivered && i->corrupt < i->delivered + n && i->corrupt < i->swallowlen)
        failnow(RC_NOMATCH);
    i->delivered += n;
    return static_cast<ssize_t>(n);
}

ssize_t __wrap_write(int fd, const void* buf, size_t len)
{
    if (!active)
        return __real_write(fd, buf, len);
    return put(fd, buf, len, "write");
}

ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags)
{
    if (!active)
        return __real_send(fd, buf, len, flags);
    const output* o = outputof(fd);
    if (o == nullptr || !o->tcp)
        fail("send(%d) to an output that is no TCP socket", fd);
    if ((flags & ~MSG_MORE) != 0)
        fail("send(%d) with flags %#x", fd, static_cast<unsigned>(flags));
    return put(fd, buf, len, "send");
}

int __wrap_pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* timeout, const sigset_t* mask)
{
    if (!active)
        return __real_pselect(nfds, rd, wr, ex, timeout, mask);
    // Trace lines on 2, which farvik leaves blocking, wait for room before
    // each part, also the last ones after a failure; the layer's 2 always
    // has room.
    if (w.trace && onlywrite2(nfds, rd, wr)) {
        FD_ZERO(wr);
        FD_SET(2, wr);
        return 1;
    }
    notafterfailure("pselect", nfds);
    if (ex != nullptr)
        fail("pselect for exceptions");
    int asked = 0;
    checkasked(nfds, rd, wr, asked);
    std::int64_t rest = 0;
    if (w.limitns == 0) {
        if (timeout != nullptr)
            fail("pselect with a time limit but no -t");
    } else {
        if (timeout == nullptr)
            fail("pselect without a time limit under -t");
        rest = static_cast<std::int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
        const std::int64_t due = w.lastmove + w.limitns - w.now;
        if (rest != due)
            fail("pselect for %lld ns where the idle limit leaves %lld", static_cast<long long>(rest),
                 static_cast<long long>(due));
    }

    const int op = next();
    const int kind = op < 0 ? 0 : op & 3;
    if (kind == 2 && rest > 0) {
        // The wrapped wait never sleeps: the fake clock jumps instead.
        std::int64_t slept = rest;
        if ((op & 4) == 0 && rest > 1)
            slept = std::max<std::int64_t>(1, rest * ((op >> 3) + 1) / 33);
        w.now += slept;
        if (slept >= rest)
            failnow(RC_TIMEOUT);
        if (rd != nullptr)
            FD_ZERO(rd);
        if (wr != nullptr)
            FD_ZERO(wr);
        return 0;
    }
    if (kind == 3) {
        errno = (op & 4) != 0 ? EINTR : ENOMEM;
        failnow(greetingsout() ? RC_SELECT : RC_WRITE);
        return -1;
    }
    return ready(nfds, rd, wr, op < 0 ? 0 : op >> 2);
}

int __wrap_fcntl(int fd, int cmd, ...)
{
    std::va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    if (!active)
        return __real_fcntl(fd, cmd, arg);
    fdmode* m = modeof(fd);
    if (m == nullptr || fd == 3 || fd == 4 || fd == 5)
        fail("fcntl(%d)", fd);
    const output* o = outputof(fd);
    if (o != nullptr && o->closed) {
        errno = EBADF;
        return -1;
    }
    if (cmd == F_GETFL)
        return m->flags;
    if (cmd != F_SETFL)
        fail("fcntl(%d, %d)", fd, cmd);
    m->flags = static_cast<int>(arg);
    return 0;
}

int __wrap_fstat(int fd, struct stat* st)
{
    if (!active)
        return __real_fstat(fd, st);
    *st = {};
    st->st_dev = 1;
    st->st_ino = static_cast<ino_t>(100 + fd);
    const output* o = outputof(fd);
    if (o != nullptr) {
        st->st_mode = o->kind == outkind::socket ? S_IFSOCK : o->kind == outkind::pipe ? S_IFIFO : S_IFREG;
    } else if (inputof(fd) != nullptr) {
        st->st_mode = S_IFIFO;
    } else if (fd == 2) {
        st->st_mode = S_IFCHR;
    } else {
        fail("fstat(%d)", fd);
    }
    return 0;
}

int __wrap_isatty(int fd)
{
    if (!active)
        return __real_isatty(fd);
    const fdmode* m = modeof(fd);
    if (m != nullptr && m->tty)
        return 1;
    errno = ENOTTY;
    return 0;
}

int __wrap_shutdown(int fd, int how)
{
    if (!active)
        return __real_shutdown(fd, how);
    output* o = outputof(fd);
    if (o == nullptr || how != SHUT_WR)
        fail("shutdown(%d, %d)", fd, how);
    notafterfailure("shutdown", fd);
    const input& from = w.in[o->feeder];
    if (!from.ended)
        fail("shutdown(%d) before its input %d ended", fd, from.fd);
    if (o->endasked)
        fail("shutdown(%d) twice", fd);
    if (o->written != o->greetlen + relayed(from))
        fail("shutdown(%d) with bytes still waiting", fd);
    o->endasked = true;
    if (o->kind == outkind::socket)
        return 0;
    errno = ENOTSOCK;
    return -1;
}

int __wrap_close(int fd)
{
    if (!active)
        return __real_close(fd);
    output* o = outputof(fd);
    if (o == nullptr || o->kind != outkind::pipe || !o->endasked || o->closed)
        fail("close(%d): only an ended pipe output is closed, once", fd);
    if (w.modes[fd].flags != w.initial[fd].flags)
        fail("close(%d) before its mode was given back", fd);
    o->closed = true;
    return 0;
}

int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* len)
{
    if (!active)
        return __real_getsockopt(fd, level, name, value, len);
    const output* o = outputof(fd);
    if (o == nullptr || !o->tcp) {
        errno = o != nullptr && o->kind == outkind::socket ? EOPNOTSUPP : ENOTSOCK;
        return -1;
    }
    if (level != IPPROTO_TCP || name != TCP_NODELAY || *len != sizeof(int))
        fail("getsockopt(%d, %d, %d)", fd, level, name);
    *static_cast<int*>(value) = w.modes[fd].nodelay ? 1 : 0;
    return 0;
}

int __wrap_setsockopt(int fd, int level, int name, const void* value, socklen_t len)
{
    if (!active)
        return __real_setsockopt(fd, level, name, value, len);
    const output* o = outputof(fd);
    if (o == nullptr || !o->tcp || level != IPPROTO_TCP || name != TCP_NODELAY || len != sizeof(int))
        fail("setsockopt(%d, %d, %d)", fd, level, name);
    w.modes[fd].nodelay = *static_cast<const int*>(value) != 0;
    return 0;
}

int __wrap_clock_gettime(clockid_t id, timespec* ts)
{
    if (!active || id != CLOCK_MONOTONIC)
        return __real_clock_gettime(id, ts);
    ts->tv_sec = static_cast<time_t>(w.now / 1000000000);
    ts->tv_nsec = static_cast<long>(w.now % 1000000000);
    return 0;
}

void* __wrap_malloc(size_t size)
{
    if (!active)
        return __real_malloc(size);
    if (next() == 0xff) {
        if (size != 0)
            failnow(RC_NOMEM);
        return nullptr;
    }
    return __real_malloc(size);
}

// The ending-signal paths need guardsignals(), which the run never calls;
// reaching them in-process would end the fuzzer silently.
int __wrap_raise(int sig)
{
    if (active)
        fail("raise(%d)", sig);
    return __real_raise(sig);
}

void __wrap__exit(int status)
{
    if (active)
        fail("_exit(%d)", status);
    __real__exit(status);
}

} // extern "C"
