#include "relay/output.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "relay/modes.h"
#include "relay/ownpipe.h"
#include "relay/signals.h"

output examine(std::int32_t fd)
{
    output o{fd, true, false, false, false, false, false};
    const int flags = fcntl(fd, F_GETFL);
    o.blocking = flags == -1 || (flags & O_NONBLOCK) == 0;
    struct stat st{};
    o.sock = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    if (o.sock) {
        int on = 0;
        socklen_t len = sizeof on;
        o.tcp = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0;
    } else {
        o.terminal = isatty(fd) != 0;
    }
    return o;
}

output linesoutput(std::int32_t fd)
{
    output o = examine(fd);
    o.reread = o.terminal;
    o.terminal = false;
    return o;
}

bool full(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

namespace {

// The one place of the TCP "more" hint. With Nagle off each send would go
// out as a packet of its own; a piece sent with the hint may wait in the
// kernel to fill a segment, until push or a send without it.
bool hint(const output& o, bool more) { return o.tcp && more; }

// What a call that returned `n` did, its errno taken at once; a call that
// wrote marks the output corked when it went with the hint.
onewrite hinted(output& o, ssize_t n, bool more)
{
    if (n == -1)
        return {-1, errno};
    if (n > 0)
        o.corked = hint(o, more);
    return {n, 0};
}

onewrite done(ssize_t n) { return n == -1 ? onewrite{-1, errno} : onewrite{n, 0}; }

} // namespace

onewrite splicesome(output& o, const ownpipe& from, std::size_t len, bool more)
{
    return hinted(o, spliceout(from, o.fd, len, hint(o, more)), more);
}

onewrite writesomev(output& o, const iovec* iov, int cnt, bool more)
{
    if (o.sock) {
        int flags = MSG_DONTWAIT;
#ifdef MSG_MORE
        if (hint(o, more))
            flags |= MSG_MORE;
#endif
        if (cnt == 1)
            return hinted(o, send(o.fd, iov[0].iov_base, iov[0].iov_len, flags), more);
        msghdr m{};
        m.msg_iov = const_cast<iovec*>(iov);
        m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(cnt);
        return hinted(o, sendmsg(o.fd, &m, flags), more);
    }
    renonblock(o.fd, o.terminal);
    if (o.terminal || o.reread) {
        const int flags = fcntl(o.fd, F_GETFL);
        o.blocking = flags == -1 || (flags & O_NONBLOCK) == 0;
    }
    if (!o.blocking)
        return done(cnt == 1 ? write(o.fd, iov[0].iov_base, iov[0].iov_len) : writev(o.fd, iov, cnt));
    if (!roomnow(o.fd))
        return {-1, EAGAIN};
    letsignalsin();
    const std::size_t len = iov[0].iov_len;
    onewrite w = done(write(o.fd, iov[0].iov_base, len < PIPE_BUF ? len : PIPE_BUF));
    keepsignalsout();
    // Interrupted before a byte went: nothing was written, and the wait
    // that follows sees the signal.
    if (w.n == -1 && w.err == EINTR)
        w.err = EAGAIN;
    return w;
}

onewrite writesome(output& o, const void* buf, std::size_t len, bool more)
{
    const iovec one{const_cast<void*>(buf), len};
    return writesomev(o, &one, 1, more);
}

namespace {

// sendall and sendown, of one buffer or several: `own` marks the signals
// pending before each write, so that only one the write itself raised is
// taken back. The entries of `iov` are moved on over what was written.
result sendeach(output& o, iovec* iov, int cnt, idleclock& c, std::uint64_t* sent, bool own)
{
    // Empty buffers make no write, at the start as after one.
    while (cnt != 0 && iov->iov_len == 0) {
        ++iov;
        --cnt;
    }
    while (cnt != 0) {
        const int mark = own ? ownmark() : 0;
        const onewrite w = writesomev(o, iov, cnt, false);
        if (w.n == -1) {
            if (!full(w.err)) {
                const result r = failwith(RC_WRITE, w.err);
                if (own)
                    ownwrote(r, mark);
                return r;
            }
            const result r = waitone(o.fd, true, c, RC_WRITE);
            if (!succeeded(r))
                return r;
            continue;
        }
        auto left = static_cast<std::size_t>(w.n);
        if (sent != nullptr)
            *sent += left;
        moved(c);
        while (cnt != 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --cnt;
        }
        if (cnt != 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return ok;
}

} // namespace

result sendall(output& o, const void* buf, std::size_t len, idleclock& c, std::uint64_t* sent)
{
    iovec one{const_cast<void*>(buf), len};
    return sendeach(o, &one, 1, c, sent, false);
}

result sendown(output& o, const void* buf, std::size_t len, idleclock& c, std::uint64_t* sent)
{
    iovec one{const_cast<void*>(buf), len};
    return sendeach(o, &one, 1, c, sent, true);
}

result sendownv(output& o, iovec* iov, int cnt, idleclock& c, std::uint64_t* sent)
{
    return sendeach(o, iov, cnt, c, sent, true);
}

void push(output& o)
{
    if (!o.corked)
        return;
    // Setting TCP_NODELAY again sends whatever the kernel holds back.
    const int on = 1;
    setsockopt(o.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    o.corked = false;
}

std::int64_t unacked(const output& o)
{
    if (!o.tcp)
        return 0;
    int n = 0;
#if defined(__linux__)
    if (ioctl(o.fd, SIOCOUTQ, &n) == -1)
        return 0;
#elif defined(FIONWRITE)
    // FreeBSD: a TCP socket's send buffer holds its bytes until they are
    // acknowledged.
    if (ioctl(o.fd, FIONWRITE, &n) == -1)
        return 0;
#endif
    return n;
}

bool samefile(std::int32_t a, std::int32_t b)
{
    if (a == b)
        return true;
    struct stat sa{};
    struct stat sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
