#include "layer.h"
#include "layer_calls.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_unlink(const char* path);

namespace layer {

namespace {

constexpr char stoplead[] = "farvik: capture stopped: ";

} // namespace

bool capturefd(int fd)
{
    return (w.cap.on && fd >= 0 && (fd == w.cap.fd || fd == w.cap.low)) || (w.cap.resetting && fd != 2);
}

ssize_t capturewrite(int fd, const void* buf, std::size_t len)
{
    if (w.cap.resetting) {
        if (fd == 2)
            return static_cast<ssize_t>(len);
        errno = ENOSPC;
        return -1;
    }
    if (fd != w.cap.fd || w.cap.stopped)
        fail("write(%d): not the capture's open descriptor", fd);
    if (len == 0)
        fail("write(%d) of no bytes to the capture", fd);
    bool interrupted = false;
    bool outlasted = false;
    // What was pending when farvik made the call: a signal that arrives with
    // the call itself came after farvik's last look at what is pending, and
    // is one with the signal the write raises.
    const sigset_t before = w.sig.pending;
    const sigset_t earlybefore = w.sig.early;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    std::size_t n = len;
    int err = 0;
    if (op >= 0) {
        switch (op & 3) {
        case 0: break;
        case 1: n = len > 1 ? 1 + static_cast<std::size_t>(op >> 2) % (len - 1) : len; break;
        case 2: err = EAGAIN; break;
        default:
            if ((op & 4) == 0) {
                err = ENOSPC;
            } else {
                err = (op & 8) != 0 ? EPIPE : EFBIG;
                capturesignal(err == EPIPE ? SIGPIPE : SIGXFSZ, before, earlybefore);
            }
            break;
        }
    }
    if (err != 0) {
        logcall("capture write(%d, %zu) -> errno %d", fd, len, err);
        if (err != EAGAIN) {
            w.cap.stopped = true;
            activate(false);
            w.cap.lost.assign(static_cast<const char*>(buf), len);
            activate(true);
            w.cap.err = err;
        }
        errno = err;
        return -1;
    }
    logcall("capture write(%d, %zu) -> %zu", fd, len, n);
    // The record's text is kept outside the script: its growth is the
    // layer's, not farvik's.
    activate(false);
    w.cap.data.append(static_cast<const char*>(buf), n);
    activate(true);
    // The capture's writes run on the run's idle clock: bytes it takes are
    // bytes that moved.
    moved();
    return static_cast<ssize_t>(n);
}

void capturesignal(int sig, const sigset_t& before, const sigset_t& earlybefore)
{
    if (w.sig.act[sig].sa_handler == SIG_IGN && sigismember(&w.sig.mask, sig) == 0)
        return;
    if (sigismember(&w.sig.mask, sig) == 0)
        fail("a capture write raised signal %d while the mask let it in: it would end farvik", sig);
    // One sent from outside and pending before the write is the same
    // signal to the kernel: it stays the outsider's, and must end the run.
    if (sigismember(&before, sig) == 1)
        return;
    sigaddset(&w.sig.pending, sig);
    sigaddset(&w.cap.raised, sig);
    // One that arrived with the call is the write's own now: no arrival.
    if (sigismember(&earlybefore, sig) != 1)
        sigdelset(&w.sig.early, sig);
}

void ownraised(int sig, bool wasearly)
{
    sigaddset(&w.cap.raised, sig);
    // Raised by farvik's own write, not sent: it is no arrival.
    if (!wasearly)
        sigdelset(&w.sig.early, sig);
}

void capturetaken(int sig)
{
    // In main's ending the lines' own writes take theirs back; the layer
    // does not tell the report's writes from the trace's there.
    if (w.where != stage::relay)
        return;
    if (sigismember(&w.cap.raised, sig) != 1)
        fail("farvik took back signal %d, which no write of its own raised: one sent from outside is lost", sig);
    sigdelset(&w.cap.raised, sig);
}

int capturefcntl(int fd, int cmd, long arg)
{
    if (fd == w.cap.low) {
        if (cmd != F_DUPFD_CLOEXEC || arg < 10 || w.cap.fd != -1)
            fail("fcntl(%d, %d, %ld) on the capture's low descriptor: only one F_DUPFD_CLOEXEC from 10", fd, cmd, arg);
        w.cap.fd = 10;
        return w.cap.fd;
    }
    if (w.cap.low != -1)
        fail("fcntl(%d) on the capture before its low descriptor %d was closed", fd, w.cap.low);
    if (cmd == F_GETFL)
        return w.cap.flags;
    if (cmd != F_SETFL || (((arg ^ w.cap.flags) & ~O_NONBLOCK) != 0))
        fail("fcntl(%d, %d, %#lx) on the capture", fd, cmd, arg);
    w.cap.flags = static_cast<int>(arg);
    return 0;
}

int captureclose(int fd)
{
    if (w.cap.resetting)
        return 0;
    if (fd == w.cap.low) {
        if (w.cap.fd == -1)
            fail("close(%d) of the capture's low descriptor before it was moved", fd);
        w.cap.low = -1;
        return 0;
    }
    if (w.cap.closed)
        fail("close(%d): the capture closed twice", fd);
    // An ending signal that came while the capture waited closes it: the
    // run ends, and no line tells of it.
    if (!w.cap.stopped) {
        bool pending = false;
        for (int sig = 1; sig < NSIG; ++sig)
            pending = pending || (guarded(sig) && sigismember(&w.sig.pending, sig) == 1);
        if (w.sig.caught == 0 && !pending)
            fail("close(%d): the capture closed while it had not stopped, and no signal came", fd);
        w.cap.closed = true;
        return 0;
    }
    w.cap.closed = true;
    w.cap.stopline = true;
    w.cap.line.clear();
    return 0;
}

void capturestatfd(int fd, struct stat* st)
{
    *st = {};
    st->st_dev = 1;
    st->st_ino = static_cast<ino_t>(100 + fd);
    st->st_mode = S_IFREG;
}

void captureline(const char* p, std::size_t n, bool ok)
{
    if (!ok) {
        w.cap.stopline = false;
        return;
    }
    activate(false);
    w.cap.line.append(p, n);
    const std::string want = std::string(stoplead) + std::strerror(w.cap.err) + "\n";
    const bool same = want.compare(0, w.cap.line.size(), w.cap.line) == 0;
    activate(true);
    if (!same)
        fail("the capture stopped (errno %d) with the line \"%s\"", w.cap.err, w.cap.line.c_str());
    if (w.cap.line.back() != '\n')
        return;
    w.cap.stopline = false;
    w.cap.afterstop = true;
    w.cap.told = true;
}

int capturewait(int nfds, fd_set* rd, fd_set* wr)
{
    // The harness's own stop: 2 has room, and nothing else is asked.
    if (w.cap.resetting) {
        const bool two = wr != nullptr && FD_ISSET(2, wr);
        if (rd != nullptr)
            FD_ZERO(rd);
        if (wr != nullptr)
            FD_ZERO(wr);
        if (two)
            FD_SET(2, wr);
        return two ? 1 : 0;
    }
    logcall("wait for the capture's room -> 1");
    // A regular file has room: the wait after EAGAIN ends at once.
    for (int fd = 0; fd < nfds; ++fd)
        if ((rd != nullptr && FD_ISSET(fd, rd)) || (wr != nullptr && FD_ISSET(fd, wr) && fd != w.cap.fd))
            fail("a wait for the capture's room that asks for %d too", fd);
    return 1;
}

} // namespace layer

using namespace layer;

extern "C" int __wrap_open(const char* path, int flags, ...)
{
    std::va_list ap;
    va_start(ap, flags);
    const int mode = va_arg(ap, int);
    va_end(ap);
    if (!activenow())
        return __real_open(path, flags, mode);
    if (!w.cap.on || std::strcmp(path, capturepath) != 0 || w.where != stage::init || w.cap.opened)
        fail("open(%s) that is not the capture's, once, in the init phase", path);
    // Never waiting for a FIFO's reader.
    const int want = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if ((flags & want) != want || (flags & O_TRUNC) != 0)
        fail("open(%s, %#x): the capture is appended to, never a terminal, never waited for", path,
             static_cast<unsigned>(flags));
    // Created by this open (O_EXCL), or there already: then opened as it is.
    const bool creates = (flags & O_CREAT) != 0;
    if (creates && (flags & O_EXCL) == 0)
        fail("open(%s, %#x): created without O_EXCL, farvik cannot tell whether the file is its own", path,
             static_cast<unsigned>(flags));
    if (creates && w.cap.existed && !w.cap.triedcreate && w.cap.fails == 0) {
        w.cap.triedcreate = true;
        logcall("open(%s, O_EXCL) -> EEXIST", path);
        errno = EEXIST;
        return -1;
    }
    if (!creates && !w.cap.triedcreate)
        fail("open(%s) without O_CREAT before one that creates it", path);
    w.cap.opened = true;
    w.cap.created = creates;
    w.cap.flags = flags & (O_ACCMODE | O_APPEND | O_NONBLOCK);
    logcall("open(%s) -> %s", path, w.cap.fails != 0 ? "fails" : w.cap.atlow ? "3" : "12");
    if (w.cap.fails != 0) {
        failnow(RC_CAPTURE);
        errno = w.cap.fails;
        return -1;
    }
    if (w.cap.atlow) {
        w.cap.low = 3;
        return w.cap.low;
    }
    w.cap.fd = 12;
    return w.cap.fd;
}

extern "C" int __wrap_unlink(const char* path)
{
    if (!activenow())
        return __real_unlink(path);
    // farvik removes only the file it created for a capture that failed to
    // start, and the layer's capture always starts once it is open.
    fail("unlink(%s) of a capture that %s", path, w.cap.created ? "started" : "farvik did not create");
}
