#include "layer.h"
#include "layer_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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
int __real_ioctl(int fd, unsigned long request, ...);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int __real_clock_gettime(clockid_t id, timespec* ts);
void* __real_malloc(size_t size);
}

namespace layer {

world w;

namespace {

// Thread-local: the fuzzer's own threads must never meet the script.
thread_local bool active = false;

// Each consulting call may take one script byte; past the script, a sound
// farvik needs only a few calls per descriptor to finish, and per part of
// a large piece that a blocking output takes PIPE_BUF at a time (with the
// trace lines and waits around each part).
std::size_t slack() { return 1000 + 16 * (w.piece / PIPE_BUF); }

constexpr int firstarrival = 0xf0;
constexpr int lastarrival = 0xf7;

// The next script byte, or -1 once the script is spent.
int next()
{
    if (++w.steps > w.length + slack())
        fail("more than %zu calls for a script of %zu bytes: farvik does not finish", w.length + slack(), w.length);
    if (w.at >= w.length)
        return -1;
    return w.script[w.at++];
}

} // namespace

// A byte or an end moved now: farvik notes it on its idle clock at once.
void moved() { w.lastmove = w.now; }

void failnow(rcode code)
{
    w.failed = true;
    w.want = code;
}

// A wait ran out, or a wait saw a guarded signal, while the relay had not
// failed: selloop must return that.
void softend(rcode code, int sig)
{
    if (w.where != stage::relay || w.failed)
        return;
    // The line telling of the capture's stop has a clock of its own.
    if (code == RC_TIMEOUT && w.cap.stopline)
        return;
    if (code == RC_TIMEOUT)
        w.timedout = true;
    else if (w.sig.soft == 0)
        w.sig.soft = sig;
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
bool greetingphase() { return w.where == stage::relay && !w.failed && !greetingsout(); }

// out[0] is descriptor 7 and out[1] descriptor 1: -M (1) goes first.
const output& firstgreeting() { return w.out[1]; }
const output& greetingnow() { return greeted(firstgreeting()) ? w.out[0] : w.out[1]; }

fdmode* modeof(int fd)
{
    return fd == 0 || fd == 1 || fd == 2 || fd == 6 || fd == 7 ? &w.modes[fd] : nullptr;
}

outkind kindof(int fd)
{
    if (fd == 2)
        return w.line[2].kind;
    const output* o = outputof(fd);
    return o != nullptr ? o->kind : outkind::pipe;
}

bool nonblocking(int fd) { return (w.modes[fd].flags & O_NONBLOCK) != 0; }

// Descriptors that carry farvik's own lines now: the trace's, and 2 for
// the report line in main's ending.
bool linesfd(int fd) { return fd == w.tracefd || (fd == 2 && (w.where == stage::ending || w.cap.stopline)); }

// After a failure farvik returns at once: only its own lines may still go
// out (the last trace line of a failed pass, then main's ending).
void notafterfailure(const char* call, int fd)
{
    if (w.failed)
        fail("%s(%d) after a failed call (code %u due)", call, fd, w.want);
    if (w.where == stage::ending)
        fail("%s(%d) in main's ending", call, fd);
}

namespace {

// Checks the bytes an output is offered: the greeting, then its feeder's
// bytes past the swallow string, in order, none that was not read yet.
// Not traced for coverage: it runs over every byte of every write offered,
// a piece of 1 MiB again at each EAGAIN, and what it compares is the
// layer's, not farvik's.
__attribute__((no_sanitize("coverage"))) void checkoffered(const output& o, const std::uint8_t* p, std::size_t len)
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
        if (p[k] != gen(o.feeder, from.swallowlen + r, from.swallowlen))
            fail("fd %d: relay byte %llu is not the one read there (doubled, lost or out of order)", o.fd,
                 static_cast<unsigned long long>(r));
    }
}

enum class bytes { greeting, relayed, lines };
const char* const names[] = {"greeting", "relayed", "lines"};

bool within(const void* p, const void* base, std::uint64_t len)
{
    const auto* b = static_cast<const char*>(base);
    const auto* q = static_cast<const char*>(p);
    return base != nullptr && q >= b && q < b + len;
}

// Whose bytes a write carries, told by where they are: the greeting's text,
// the relay buffer its feeder is read into, or else farvik's own lines.
bytes whose(const output* o, const void* buf)
{
    if (o == nullptr)
        return bytes::lines;
    if (within(buf, o->greeting, o->greetlen))
        return bytes::greeting;
    if (within(buf, w.in[o->feeder].buf, w.piece))
        return bytes::relayed;
    return bytes::lines;
}

constexpr char reportstart[] = "farvik error: ";
constexpr std::size_t reportlen = sizeof reportstart - 1;

// Lines are text: the trace's formats and the report line.
void takelines(int fd, const char* p, std::size_t n)
{
    lines& l = w.line[fd];
    for (std::size_t k = 0; k < n; ++k) {
        const auto c = static_cast<unsigned char>(p[k]);
        if (c != '\n' && (c < 0x20 || c > 0x7e))
            fail("fd %d: byte %#x in farvik's own lines", fd, c);
    }
    l.atlinestart = p[n - 1] == '\n';
}

bool anylate()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&w.sig.late, sig) == 1)
            return true;
    return false;
}

void checklines(int fd, const output* o, const void* buf, std::size_t len)
{
    if (!linesfd(fd))
        fail("write(%d) of bytes that are neither a greeting nor relayed, where no lines go", fd);
    if (o != nullptr && (o->closed || (o->endasked && o->kind == outkind::socket)))
        fail("lines written to %d after its end was passed on", fd);
    // Only a terminal shows the trace's first line at once (each line goes
    // out as printed there).
    if (o != nullptr && !greeted(*o) && !w.modes[fd].tty && w.where == stage::relay && !w.failed)
        fail("a trace line on %d ahead of its greeting", fd);
    if (fd == 2 && w.where == stage::ending && len >= reportlen && !w.line[2].reportseen &&
        std::memcmp(buf, reportstart, reportlen) == 0) {
        w.line[2].reportseen = true;
        // A signal in the ending may have cut the line break before it short.
        if (!w.line[2].atlinestart && !w.trouble2 && !anylate())
            fail("the report line continues a line cut on 2");
        const char* after = static_cast<const char*>(buf) + reportlen;
        if (len >= reportlen + 6 && std::memcmp(after, "doit: ", 6) != 0 && std::memcmp(after, "init: ", 6) != 0)
            fail("the report line names no phase");
    }
}

// A write that stays blocking may wait in the kernel: only once a look
// found room, no more than a pipe takes at once, with the signals let in.
void checkblocking(int fd, std::size_t len)
{
    if (!w.room[fd])
        fail("write(%d), which stays blocking, with no look for room before it", fd);
    if (len > PIPE_BUF)
        fail("write(%d) of %zu bytes, which stays blocking: more than PIPE_BUF", fd, len);
    for (int sig = 1; sig < NSIG; ++sig)
        if (guarded(sig) && sigismember(&w.sig.mask, sig) == 1)
            fail("write(%d), which stays blocking, with signal %d held back", fd, sig);
}

} // namespace

taken giveoutcome(int op, outkind kind, std::size_t len, bool blocking, bool interrupted)
{
    taken t{len, 0};
    if (op < 0)
        return t;
    if (kind == outkind::file) {
        // A regular file takes everything, or fails.
        if ((op & 3) == 3)
            t.err = writeerror(kind, op);
        return t;
    }
    switch (op & 3) {
    case 0: break;
    case 1: t.n = len > 1 ? 1 + static_cast<std::size_t>(op >> 2) % (len - 1) : len; break;
    case 2:
        if (!blocking)
            t.err = EAGAIN;
        else if (interrupted)
            t.err = EINTR;
        break;
    default: t.err = writeerror(kind, op); break;
    }
    return t;
}

int writeerror(outkind kind, int op)
{
    const bool second = (op & 4) != 0;
    switch (kind) {
    case outkind::file:
        if (second) {
            generate(SIGXFSZ);
            return EFBIG;
        }
        return ENOSPC;
    case outkind::pipe:
    case outkind::socket:
        if (second) {
            generate(SIGPIPE);
            return EPIPE;
        }
        return EIO;
    case outkind::chardev: break;
    }
    return EIO;
}

namespace {

ssize_t put(int fd, const void* buf, size_t len, const char* call)
{
    output* o = outputof(fd);
    if (o == nullptr && fd != 2)
        fail("%s(%d): not an output", call, fd);
    if (len == 0)
        fail("%s(%d) of no bytes", call, fd);
    const bytes b = whose(o, buf);
    if (b == bytes::lines) {
        checklines(fd, o, buf, len);
    } else {
        notafterfailure(call, fd);
        if (o->endasked || o->closed)
            fail("%s(%d) after its end was passed on", call, fd);
        if (o != &firstgreeting() && !greeted(firstgreeting()))
            fail("%s(%d) before the -M greeting was out", call, fd);
        if (b == bytes::relayed && len > w.piece)
            fail("%s(%d) of %zu bytes, more than a piece of %u", call, fd, len, w.piece);
        if (b == bytes::relayed && !greeted(*o))
            fail("%s(%d) of relayed bytes before its greeting was out", call, fd);
        if (b == bytes::relayed && pipeopen(outdir(*o)))
            fail("%s(%d) of relayed bytes while its direction splices", call, fd);
        checkoffered(*o, static_cast<const std::uint8_t*>(buf), len);
    }
    const outkind kind = kindof(fd);
    const bool blocking = kind != outkind::socket && kind != outkind::file && !nonblocking(fd);
    if (blocking)
        checkblocking(fd, len);
    w.room[fd] = false;

    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    // Whether a signal the write may raise was pending, or had come, before it.
    const sigset_t pendingbefore = w.sig.pending;
    const sigset_t earlybefore = w.sig.early;
    const taken t = giveoutcome(op, kind, len, blocking, interrupted);
    const size_t n = t.n;
    const int err = t.err;
    if (err != 0) {
        if (err != EAGAIN && err != EINTR) {
            if (b != bytes::lines)
                failnow(RC_WRITE);
            else
                w.line[fd].broken = true;
            if (fd == 2 && w.where == stage::ending)
                w.trouble2 = true;
        }
        // A signal caught: the wait for room that would follow ends at once,
        // and the stop line is dropped.
        if (fd == 2 && w.cap.stopline && (err == EAGAIN || err == EINTR) && w.sig.caught != 0) {
            w.cap.stopline = false;
            w.line[2].broken = true;
        }
        if (fd == 2 && w.cap.stopline)
            w.cap.waitnext = err == EAGAIN || err == EINTR;
        if (fd == 2 && w.cap.stopline && err != EAGAIN && err != EINTR) {
            captureline(nullptr, 0, false);
            const int sig = err == EPIPE ? SIGPIPE : err == EFBIG ? SIGXFSZ : 0;
            if (sig != 0 && w.where == stage::relay && sigismember(&pendingbefore, sig) != 1 &&
                sigismember(&w.sig.pending, sig) == 1)
                ownraised(sig, sigismember(&earlybefore, sig) == 1);
        }
        logcall("%s(%d, %zu %s) -> errno %d", call, fd, len, names[static_cast<int>(b)], err);
        errno = err;
        return -1;
    }
    logcall("%s(%d, %zu %s) -> %zu", call, fd, len, names[static_cast<int>(b)], n);
    // The capture's stop line runs on a clock of its own: its bytes are no
    // move of the relay's.
    const bool stopline = fd == 2 && w.cap.stopline;
    if (stopline) {
        w.cap.waitnext = false;
        captureline(static_cast<const char*>(buf), n, true);
    }
    if (b == bytes::lines)
        takelines(fd, static_cast<const char*>(buf), n);
    else
        o->written += n;
    if (!stopline)
        moved();
    return static_cast<ssize_t>(n);
}

// The descriptors a wait may ask for, and their bit in a ready mask.
constexpr int waitfds[] = {0, 1, 2, 6, 7};

struct asked {
    int count;
    int reads;
    int onlywrite;   // the one descriptor of a wait for room on one; -1 else
    bool file;       // a regular file is among those asked to write
};

asked checkasked(int nfds, const fd_set* rd, const fd_set* wr, bool look)
{
    asked a{0, 0, -1, false};
    if (nfds > 8)
        fail("pselect for %d descriptors", nfds);
    for (int fd = 0; fd < nfds; ++fd) {
        const bool r = rd != nullptr && FD_ISSET(fd, rd);
        const bool x = wr != nullptr && FD_ISSET(fd, wr);
        if (!r && !x)
            continue;
        if (r) {
            const input* i = inputof(fd);
            if (i == nullptr || i->ended)
                fail("wait to read %d, which is no input or has ended", fd);
            notafterfailure("pselect to read", fd);
            if (!greetingsout())
                fail("wait to read %d before the greetings were out", fd);
            ++a.reads;
        }
        if (x) {
            const output* o = outputof(fd);
            const bool ownlines = linesfd(fd) && (o == nullptr || !o->closed);
            const bool relayout =
                o != nullptr && !o->endasked && w.where == stage::relay && !w.failed;
            if (!ownlines && !relayout)
                fail("wait to write %d, which is no output, has ended, or may not be written now", fd);
            if (kindof(fd) == outkind::file)
                a.file = true;
            a.onlywrite = fd;
        }
        ++a.count;
    }
    if (a.count == 0)
        fail("wait for nothing: it would never return");
    if (a.count != 1 || a.reads != 0)
        a.onlywrite = -1;
    if (greetingphase() && !look) {
        const int g = greetingnow().fd;
        if (a.onlywrite != g && a.onlywrite != w.tracefd && !(a.onlywrite == 2 && w.cap.stopline))
            fail("a wait while greeting %d that is not for room on it or for the trace", g);
    }
    return a;
}

void clearsets(fd_set* rd, fd_set* wr)
{
    if (rd != nullptr)
        FD_ZERO(rd);
    if (wr != nullptr)
        FD_ZERO(wr);
}

// Leaves in the sets the asked descriptors of `mask` (bit b: waitfds[b]),
// all asked ones when none of them is, and every regular file asked to
// write (select always finds room there). `none`: only the files.
int ready(int nfds, fd_set* rd, fd_set* wr, int mask, bool none)
{
    fd_set r;
    fd_set x;
    FD_ZERO(&r);
    FD_ZERO(&x);
    int count = 0;
    for (int pass = 0; pass < 2 && count == 0 && !(none && pass == 1); ++pass) {
        for (int b = 0; b < 5; ++b) {
            const int fd = waitfds[b];
            const bool chosen = !none && (pass == 1 || (mask & (1 << b)) != 0);
            if (fd >= nfds)
                continue;
            if (chosen && rd != nullptr && FD_ISSET(fd, rd)) {
                FD_SET(fd, &r);
                ++count;
            }
            if (wr != nullptr && FD_ISSET(fd, wr) && (chosen || kindof(fd) == outkind::file)) {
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

void noteroom(int nfds, const fd_set* asked, const fd_set* got)
{
    if (asked == nullptr)
        return;
    for (int fd = 0; fd < nfds; ++fd)
        if (FD_ISSET(fd, asked))
            w.room[fd] = got != nullptr && FD_ISSET(fd, got);
}

// The code a failed wait implies: a wait for room on one descriptor is
// sendall's (a greeting: 4; the trace's lines: none, they are dropped), any
// other the relay's (5). A wait for room on 1 that carries both the trace
// and relayed bytes could be either: -1, it does not fail.
int failedwait(const asked& a)
{
    if (w.where != stage::relay || w.failed)
        return 0;
    if (a.onlywrite == 2 && w.cap.stopline)
        return 0;
    if (a.onlywrite != -1 && a.onlywrite == w.tracefd) {
        if (w.tracefd == 2) {
            w.line[2].broken = true;
            return 0;
        }
        return -1;
    }
    if (greetingphase())
        return RC_WRITE;
    return RC_SELECT;
}

int look(int nfds, fd_set* rd, fd_set* wr)
{
    // A wait that begins out of time looks once: finding nothing, it ran out.
    const bool out = w.limitns != 0 && w.now - w.lastmove >= w.limitns && w.where == stage::relay;
    bool interrupted = false;
    bool outlasted = false;
    const fd_set askedwr = wr != nullptr ? *wr : fd_set{};
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    const int kind = op < 0 ? 0 : op & 3;
    if (kind == 3) {
        // A descriptor select refuses: the write that follows decides.
        if (wr != nullptr)
            noteroom(nfds, &askedwr, &askedwr);
        w.lookedout = w.lookedout || out;
        w.trouble2 = w.trouble2 || w.where == stage::ending;
        errno = EBADF;
        return -1;
    }
    const int n = ready(nfds, rd, wr, op < 0 ? 0 : op >> 2, kind == 2);
    if (wr != nullptr)
        noteroom(nfds, &askedwr, wr);
    w.lookedout = w.lookedout || (out && n == 0);
    // In main's ending each line has a clock of its own: any look may be a
    // wait's last.
    if (w.where == stage::ending && wr != nullptr && FD_ISSET(2, &askedwr) && !FD_ISSET(2, wr))
        w.trouble2 = true;
    return n;
}

// The guarded signal pending that `mask` lets in, or 0.
int guardedpending(const sigset_t& mask)
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&w.sig.pending, sig) == 1 && sigismember(&mask, sig) == 0 && guarded(sig))
            return sig;
    return 0;
}

// A wait for room for the capture's stop line that ends without it (out of
// time, failed, or a signal caught): the line is dropped, maybe cut.
void stoplinedropped(const asked& a)
{
    if (a.onlywrite != 2 || !w.cap.stopline || w.where != stage::relay)
        return;
    w.cap.stopline = false;
    w.cap.afterstop = true;
    w.line[2].broken = true;
}

int interruptedwait(fd_set* rd, fd_set* wr, const asked& a)
{
    clearsets(rd, wr);
    // The capture drops its stop line at a signal and leaves the signal to
    // the relay's next wait, or to main's ending when none comes.
    const bool stopline = a.onlywrite == 2 && w.cap.stopline && w.where == stage::relay;
    if (w.sig.caught != 0)
        stoplinedropped(a);
    if (w.where == stage::ending && a.onlywrite == 2)
        w.trouble2 = true;
    if (w.sig.caught != 0 && !stopline)
        softend(RC_SIGNAL, w.sig.caught);
    errno = EINTR;
    return -1;
}

int sleepingwait(int nfds, fd_set* rd, fd_set* wr, const timespec* timeout, const sigset_t* mask, const asked& a)
{
    if (w.sig.caught != 0)
        fail("a wait that may sleep after signal %d was caught", w.sig.caught);
    // Once the run has timed out farvik must not sleep again. After a
    // signal it may: pending still, the signal ends that wait at once.
    // The capture's stop line, which has a clock of its own, may still come
    // in the pass that a trace line ran out of time in.
    if (w.where == stage::relay && !w.failed && w.timedout && !(a.onlywrite == 2 && w.cap.stopline))
        fail("a wait that may sleep after the run timed out");
    if (mask == nullptr)
        fail("a wait that may sleep with the ending signals held back");
    for (int sig = 1; sig < NSIG; ++sig)
        if (guarded(sig) && sigismember(mask, sig) == 1)
            fail("a wait that may sleep with signal %d held back", sig);

    // Waiting for a peer's acknowledgement, which no descriptor tells of,
    // farvik wakes by a time of its own to look again.
    const bool polling = w.acking && w.where == stage::relay && !w.failed;
    if (polling && a.reads > 0 && timeout == nullptr)
        fail("a wait for a peer's acknowledgement that never wakes to look again");
    std::int64_t rest = 0;
    if (timeout != nullptr)
        rest = static_cast<std::int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
    if (w.limitns == 0) {
        if (timeout != nullptr && !polling)
            fail("pselect with a time limit but no -t");
    } else {
        if (timeout == nullptr)
            fail("pselect without a time limit under -t");
        const bool stopline = a.onlywrite == 2 && w.cap.stopline;
        // A piece is noted on the relay's clock once its record is written:
        // after the stop line's wait, when that record stopped the capture.
        const bool late = w.cap.afterstop && !stopline && rest > 0 && rest <= w.limitns;
        if (!stopline)
            w.cap.afterstop = false;
        if (w.where == stage::relay && !stopline && !late) {
            const std::int64_t due = w.lastmove + w.limitns - w.now;
            if (polling ? rest <= 0 || rest > due : rest != due)
                fail("pselect for %lld ns where the idle limit leaves %lld", static_cast<long long>(rest),
                     static_cast<long long>(due));
        } else if (rest <= 0 || rest > w.limitns) {
            fail("pselect for %lld ns under a limit of %lld", static_cast<long long>(rest),
                 static_cast<long long>(w.limitns));
        }
    }

    const fd_set askedwr = wr != nullptr ? *wr : fd_set{};
    bool interrupted = false;
    bool outlasted = false;
    // With a signal pending that the mask lets in, the kernel looks at the
    // descriptors once: what is ready comes back and the signals stay
    // pending; else their handlers run, and the wait ends with EINTR.
    if (deliverable(*mask)) {
        const int op = scripted(mask, interrupted, nullptr, outlasted);
        if (!interrupted && (op < 0 || (op & 3) <= 1 || a.file)) {
            const int n = ready(nfds, rd, wr, op < 0 ? 0 : op >> 2, op >= 0 && (op & 3) > 1);
            if (const int sig = guardedpending(*mask); sig != 0)
                softend(RC_SIGNAL, sig);
            noteroom(nfds, &askedwr, wr);
            return n;
        }
        deliverpending(*mask);
        return interruptedwait(rd, wr, a);
    }
    const int op = scripted(mask, interrupted, rest > 0 ? &rest : nullptr, outlasted);
    if (interrupted)
        return interruptedwait(rd, wr, a);
    // A wait that wakes by a time of its own runs out only at the idle limit.
    const bool limitout = !polling || (w.limitns != 0 && w.now - w.lastmove >= w.limitns);
    if (outlasted) {
        // Stopped past the limit with no handler to wake it: the wait ran out.
        clearsets(rd, wr);
        if (w.where == stage::ending && a.onlywrite == 2)
            w.trouble2 = true;
        if (limitout) {
            softend(RC_TIMEOUT, 0);
            stoplinedropped(a);
        }
        return 0;
    }
    int kind = op < 0 ? 0 : op & 3;
    int implied = 0;
    if (kind == 3) {
        implied = failedwait(a);
        if (implied == -1)
            kind = 0;
    }
    if (a.file && kind == 2) {
        const int n = ready(nfds, rd, wr, 0, true);
        noteroom(nfds, &askedwr, wr);
        return n;
    }
    if (kind == 2 && rest > 0) {
        // The wrapped wait never sleeps: the fake clock jumps instead.
        std::int64_t slept = rest;
        if ((op & 4) == 0 && rest > 1)
            slept = std::max<std::int64_t>(1, rest * ((op >> 3) + 1) / 33);
        w.now += slept;
        if (slept >= rest && (!polling || (w.limitns != 0 && w.now - w.lastmove >= w.limitns))) {
            if (w.where == stage::ending && a.onlywrite == 2)
                w.trouble2 = true;
            softend(RC_TIMEOUT, 0);
            stoplinedropped(a);
        }
        clearsets(rd, wr);
        noteroom(nfds, &askedwr, wr);
        return 0;
    }
    if (kind == 3) {
        if (implied > 0)
            failnow(static_cast<rcode>(implied));
        stoplinedropped(a);
        if (w.where == stage::ending && a.onlywrite == 2)
            w.trouble2 = true;
        errno = (op & 4) != 0 ? EINTR : ENOMEM;
        return -1;
    }
    const int n = ready(nfds, rd, wr, op < 0 ? 0 : op >> 2, false);
    noteroom(nfds, &askedwr, wr);
    return n;
}

} // namespace

__attribute__((no_sanitize("coverage"))) std::uint8_t gen(int input, std::uint64_t pos, std::uint64_t swallowlen)
{
    std::uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(input + 1) * 0xC2B2AE3D27D4EB4FULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    if (pos < swallowlen)
        return static_cast<std::uint8_t>(1 + x % 255);
    // One byte in eight is a zero: nothing may take the data for a text.
    if ((x >> 56) % 8 == 0)
        return 0;
    return static_cast<std::uint8_t>(x);
}

std::uint64_t relayed(const input& i) { return i.delivered > i.swallowlen ? i.delivered - i.swallowlen : 0; }

void activate(bool on) { active = on; }

bool activenow() { return active; }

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

void logcall(const char* format, ...)
{
    static const bool on = std::getenv("RELAY_LAYER_LOG") != nullptr;
    if (!on)
        return;
    std::va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "  [%zu] ", w.at);
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

namespace {

// A stop: farvik sleeps where it stands for a while, shorter than the idle
// limit or longer. In a wait, a job-control shell may take the terminal
// meanwhile and make it blocking again.
void stop(bool longer, bool inwait, std::int64_t* rest, bool& outlasted)
{
    std::int64_t d = 1000000000;
    if (w.limitns != 0) {
        const std::int64_t base = rest != nullptr ? *rest : w.limitns;
        d = longer ? base + w.limitns / 2 + 1 : std::max<std::int64_t>(1, base / 2);
    }
    w.now += d;
    if (!inwait)
        return;
    if (rest != nullptr) {
        *rest -= d;
        outlasted = *rest <= 0;
    }
    // A socket is never a terminal, whatever isatty says of it.
    if (w.jobshell)
        for (const int fd : {0, 1, 6, 7})
            if (w.modes[fd].tty && kindof(fd) != outkind::socket && (w.initial[fd].flags & O_NONBLOCK) == 0)
                w.modes[fd].flags &= ~O_NONBLOCK;
}

} // namespace

int scripted(const sigset_t* wait, bool& interrupted, std::int64_t* rest, bool& outlasted)
{
    interrupted = false;
    outlasted = false;
    for (;;) {
        const int b = next();
        if (b < firstarrival || b > lastarrival)
            return b;
        const int sig = arrivalsignal(b & 7);
        logcall("signal %d arrives%s", sig, wait != nullptr ? " in a wait" : "");
        if (sig == SIGCONT)
            stop((b & 7) == 7, wait != nullptr, rest, outlasted);
        if (arrive(sig, wait != nullptr ? *wait : w.sig.mask))
            interrupted = true;
        if (wait != nullptr && (interrupted || outlasted))
            return -1;
    }
}

namespace {

// A read of an input whose socket is also an output, while farvik waits at
// the run's end for that output's peer: the bytes are dropped, and must
// never reach an output (as farvik's own lines they are no text).
ssize_t dropread(input& i, void* buf, size_t len)
{
    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    size_t n = 0;
    switch (op < 0 ? 5 : op & 7) {
    case 4:
        logcall("read(%d, %zu) to drop -> EAGAIN", i.fd, len);
        if ((w.modes[i.fd].flags & O_NONBLOCK) == 0)
            fail("read(%d) to drop while it is blocking: it waits in the kernel", i.fd);
        errno = EAGAIN;
        return -1;
    case 5:
        logcall("read(%d, %zu) to drop -> 0", i.fd, len);
        i.ended = true;
        i.endeddropped = true;
        return 0;
    case 6:
        errno = (op & 8) != 0 ? EINTR : EIO;
        logcall("read(%d, %zu) to drop -> errno %d", i.fd, len, errno);
        failnow(RC_READ);
        return -1;
    case 7: n = len; break;
    default: n = std::min(len, static_cast<size_t>(1 + (op >> 3))); break;
    }
    logcall("read(%d, %zu) to drop -> %zu", i.fd, len, n);
    std::memset(buf, 1, n);
    i.dropped += n;
    return static_cast<ssize_t>(n);
}

} // namespace

} // namespace layer

using namespace layer;

extern "C" {

ssize_t __wrap_read(int fd, void* buf, size_t len)
{
    if (!active)
        return __real_read(fd, buf, len);
    settle();
    int which = 0;
    bool atlow = false;
    if (ownpipe* p = pipeat(fd, which, atlow); p != nullptr && which == 0 && !atlow) {
        notafterfailure("read", fd);
        return drain(*p, buf, len);
    }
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
    if (i->sameas != -1 && w.acking && w.out[i->sameas].unacked > 0)
        return dropread(*i, buf, len);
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
        if (pipeopen(i == &w.in[0] ? 0 : 1))
            fail("relay read(%d) while its direction splices", fd);
        if (i->buf == nullptr)
            i->buf = buf;
        else if (i->buf != buf)
            fail("relay read(%d) into another buffer", fd);
    }

    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    size_t n = 0;
    switch (op < 0 ? 5 : op & 7) {
    case 4:
        logcall("read(%d, %zu) -> EAGAIN", fd, len);
        if ((w.modes[fd].flags & O_NONBLOCK) == 0)
            fail("read(%d) with nothing to read while it is blocking: it waits in the kernel, past any limit "
                 "and deaf to the ending signals",
                 fd);
        errno = EAGAIN;
        return -1;
    case 5: n = 0; break;
    case 6:
        errno = (op & 8) != 0 ? EINTR : EIO;
        logcall("read(%d, %zu) -> errno %d", fd, len, errno);
        failnow(RC_READ);
        return -1;
    case 7: n = len; break;
    default: n = std::min(len, static_cast<size_t>(1 + (op >> 3))); break;
    }
    logcall("read(%d, %zu) -> %zu", fd, len, n);
    moved();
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
        p[k] = gen(index, i->delivered + k, i->swallowlen);
    if (i->corrupt >= i->delivered && i->corrupt < i->delivered + n && i->corrupt < i->swallowlen)
        failnow(RC_NOMATCH);
    i->delivered += n;
    return static_cast<ssize_t>(n);
}

ssize_t __wrap_write(int fd, const void* buf, size_t len)
{
    if (!active)
        return __real_write(fd, buf, len);
    if (capturefd(fd) || w.cap.resetting)
        return capturewrite(fd, buf, len);
    settle();
    if (modeof(fd) != nullptr && kindof(fd) == outkind::socket)
        fail("write(%d) to a socket, which may wait in the kernel: farvik sends with MSG_DONTWAIT", fd);
    return put(fd, buf, len, "write");
}

ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags)
{
    if (!active)
        return __real_send(fd, buf, len, flags);
    if (w.cap.resetting)
        return capturewrite(fd, buf, len);
    settle();
    if (modeof(fd) == nullptr || kindof(fd) != outkind::socket)
        fail("send(%d) to a descriptor that is no socket", fd);
    const output* o = outputof(fd);
    const bool tcp = o != nullptr && o->tcp;
    if ((flags & MSG_DONTWAIT) == 0)
        fail("send(%d) without MSG_DONTWAIT: it may wait in the kernel", fd);
    if ((flags & ~(MSG_DONTWAIT | (tcp ? MSG_MORE : 0))) != 0)
        fail("send(%d) with flags %#x", fd, static_cast<unsigned>(flags));
    return put(fd, buf, len, "send");
}

int __wrap_pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* timeout, const sigset_t* mask)
{
    if (!active)
        return __real_pselect(nfds, rd, wr, ex, timeout, mask);
    settle();
    if (ex != nullptr)
        fail("pselect for exceptions");
    if (w.cap.resetting || (w.cap.fd != -1 && nfds > w.cap.fd && wr != nullptr && FD_ISSET(w.cap.fd, wr)))
        return capturewait(nfds, rd, wr);
    const bool zero = timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0;
    const asked a = checkasked(nfds, rd, wr, zero);
    // A wait or look for more than 2 while the capture's stop line was due:
    // farvik has moved on, the line dropped (its own clock ran out at a look).
    if (w.cap.stopline && w.where == stage::relay && a.onlywrite != 2) {
        w.cap.stopline = false;
        w.cap.afterstop = true;
        w.line[2].broken = true;
    }
    const fd_set r0 = rd != nullptr ? *rd : fd_set{};
    const fd_set w0 = wr != nullptr ? *wr : fd_set{};
    const int n = zero ? look(nfds, rd, wr) : sleepingwait(nfds, rd, wr, timeout, mask, a);
    // A write of the stop line to a blocking 2 is looked for first; once
    // that look finds no room, or a write found none, the line waits, and a
    // wait whose clock (the line's own) ran out before it began looks once:
    // finding no room, it drops the line.
    if (zero && a.onlywrite == 2 && w.cap.stopline && w.where == stage::relay) {
        const bool waits = w.cap.waitnext;
        w.cap.waitnext = !waits && n == 0;
        if (waits && n <= 0)
            stoplinedropped(a);
    } else if (!zero) {
        w.cap.waitnext = false;
    }
    unsigned askr = 0, askw = 0, gotr = 0, gotw = 0;
    for (int fd = 0; fd < nfds; ++fd) {
        askr |= FD_ISSET(fd, &r0) ? 1U << fd : 0;
        askw |= FD_ISSET(fd, &w0) ? 1U << fd : 0;
        gotr |= n > 0 && rd != nullptr && FD_ISSET(fd, rd) ? 1U << fd : 0;
        gotw |= n > 0 && wr != nullptr && FD_ISSET(fd, wr) ? 1U << fd : 0;
    }
    logcall("%s(read %#x, write %#x) -> %d (read %#x, write %#x), errno %d, now %lld", zero ? "look" : "pselect",
            askr, askw, n, gotr, gotw, n < 0 ? errno : 0, static_cast<long long>(w.now));
    return n;
}

int __wrap_fcntl(int fd, int cmd, ...)
{
    std::va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    if (!active)
        return __real_fcntl(fd, cmd, arg);
    if (capturefd(fd))
        return capturefcntl(fd, cmd, arg);
    int which = 0;
    bool atlow = false;
    if (ownpipe* p = pipeat(fd, which, atlow))
        return pipefcntl(*p, which, atlow, fd, cmd, arg);
    fdmode* m = modeof(fd);
    if (m == nullptr)
        fail("fcntl(%d)", fd);
    const output* o = outputof(fd);
    if (o != nullptr && o->closed) {
        errno = EBADF;
        return -1;
    }
    const bool init = w.where == stage::init && (fd == 0 || fd == 6);
    if (cmd == F_GETFL) {
        if (m->fc == fcntlmode::nogetfl) {
            if (init)
                failnow(RC_GETFL);
            errno = EBADF;
            return -1;
        }
        return m->flags;
    }
    if (cmd != F_SETFL)
        fail("fcntl(%d, %d)", fd, cmd);
    logcall("fcntl(%d, F_SETFL, %#x) from %#x", fd, static_cast<unsigned>(arg), static_cast<unsigned>(m->flags));
    if (fd == 2)
        fail("fcntl(2, F_SETFL): the mode of farvik's own lines' descriptor is never changed");
    const int flags = static_cast<int>(arg);
    if (((flags ^ m->flags) & ~O_NONBLOCK) != 0)
        fail("fcntl(%d, F_SETFL, %#x) changes more than O_NONBLOCK (%#x)", fd, static_cast<unsigned>(flags),
             static_cast<unsigned>(m->flags));
    const bool adds = (flags & O_NONBLOCK) != 0 && (m->flags & O_NONBLOCK) == 0;
    const bool refused = m->fc == fcntlmode::nosetfl || (adds && m->fc == fcntlmode::setonce && m->setcount > 0);
    if (refused) {
        if (init)
            failnow(RC_SETFL);
        errno = EINVAL;
        return -1;
    }
    if (adds)
        ++m->setcount;
    m->flags = flags;
    return 0;
}

int __wrap_fstat(int fd, struct stat* st)
{
    if (!active)
        return __real_fstat(fd, st);
    if (capturefd(fd)) {
        capturestatfd(fd, st);
        return 0;
    }
    *st = {};
    st->st_dev = 1;
    st->st_ino = static_cast<ino_t>(100 + fd);
    if (outputof(fd) != nullptr || fd == 2) {
        switch (kindof(fd)) {
        case outkind::socket: st->st_mode = S_IFSOCK; break;
        case outkind::pipe: st->st_mode = S_IFIFO; break;
        case outkind::file: st->st_mode = S_IFREG; break;
        case outkind::chardev: st->st_mode = S_IFCHR; break;
        }
    } else if (const input* i = inputof(fd); i != nullptr && i->sameas != -1) {
        st->st_mode = S_IFSOCK;
        st->st_ino = static_cast<ino_t>(100 + w.out[i->sameas].fd);
    } else if (inputof(fd) != nullptr) {
        st->st_mode = w.modes[fd].tty ? S_IFCHR : S_IFIFO;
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
    settle();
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
    if (capturefd(fd))
        return captureclose(fd);
    int which = 0;
    bool atlow = false;
    if (ownpipe* p = pipeat(fd, which, atlow))
        return pipeclose(*p, which, atlow, fd);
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
        errno = modeof(fd) != nullptr && kindof(fd) == outkind::socket ? EOPNOTSUPP : ENOTSOCK;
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
    // The relay's first look at the clock starts its idle clock: a stop
    // before it, while farvik opens its pipes, does not count.
    if (w.where == stage::relay && !w.clockstarted) {
        w.clockstarted = true;
        moved();
    }
    ts->tv_sec = static_cast<time_t>(w.now / 1000000000);
    ts->tv_nsec = static_cast<long>(w.now % 1000000000);
    return 0;
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    std::va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!active)
        return __real_ioctl(fd, request, arg);
    output* o = outputof(fd);
    if (request != SIOCOUTQ)
        fail("ioctl(%d, %#lx)", fd, request);
    if (o == nullptr || !o->tcp)
        fail("ioctl(%d, SIOCOUTQ) on what is no TCP output", fd);
    notafterfailure("ioctl", fd);
    if (!w.endfirst || !w.relayended)
        fail("ioctl(%d, SIOCOUTQ) before the run was over", fd);
    for (const output& x : w.out)
        if (x.written != x.greetlen + relayed(w.in[x.feeder]))
            fail("ioctl(%d, SIOCOUTQ) while bytes read for fd %d wait", fd, x.fd);
    bool unread = false;
    for (const input& i : w.in)
        unread = unread || (i.sameas == outdir(*o) && !i.ended);
    if (!unread)
        fail("ioctl(%d, SIOCOUTQ) with no input of its socket unread: nothing is reset, the end need not wait", fd);
    int answer = 0;
    // Once it holds nothing, nothing more is written to it.
    if (o->unacked != 0) {
        bool interrupted = false;
        bool outlasted = false;
        const int op = scripted(nullptr, interrupted, nullptr, outlasted);
        answer = op < 0 || (op & 3) == 0 ? 0 : 1 + (op >> 2);
    }
    // An acknowledgement moves bytes, as far as the idle limit goes.
    if (o->unacked != -1 && answer < o->unacked)
        moved();
    o->unacked = answer;
    if (answer > 0)
        w.acking = true;
    logcall("ioctl(%d, SIOCOUTQ) -> %d", fd, answer);
    *static_cast<int*>(arg) = answer;
    return 0;
}

void* __wrap_malloc(size_t size)
{
    if (!active)
        return __real_malloc(size);
    bool interrupted = false;
    bool outlasted = false;
    if (scripted(nullptr, interrupted, nullptr, outlasted) == 0xff) {
        if (size != 0)
            failnow(RC_NOMEM);
        return nullptr;
    }
    return __real_malloc(size);
}

} // extern "C"
