// The layer's pipes of farvik's own: those a direction splices through when
// its pieces are large (see grammar.h for what the script makes of each call).
#include "layer.h"
#include "layer_calls.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
// Answers splice and pipe2, and the reads, fcntls and closes on the pipes they give, from script
// bytes instead of the kernel, and fails the run at a call that comes out of order. pipe2 fills an
// entry of w.pipes, whose ends must stand at 10 or above before a piece is spliced in from the
// input and on to the output. An entry keeps a count of the bytes it holds, not the bytes, so the
// splices compare that count with what the input delivered and the output took. After a refused
// splice the pipe may only be drained and closed, and checkpipes confirms that none stays open.
ssize_t __real_splice(int in, loff_t* offin, int out, loff_t* offout, size_t len, unsigned int flags);
int __real_pipe2(int* fds, int flags);
}

namespace layer {

namespace {

// relay/direction.h's smallest piece that splices (that header's product
// records would clash with the layer's names here).
constexpr std::uint32_t splicefrom = 8192;

// A direction may splice: pieces of splicefrom or more, no terminal at
// either end (a socket is never taken for one), and an output that took
// O_NONBLOCK as farvik reads it back; never while a capture records the
// bytes.
bool maysplice(int dir)
{
    const input& i = w.in[dir];
    const output& o = w.out[dir];
    if (w.cap.on || w.piece < splicefrom || w.modes[i.fd].tty)
        return false;
    if (o.kind != outkind::socket && w.modes[o.fd].tty)
        return false;
    return nonblocking(o.fd) && w.modes[o.fd].fc != fcntlmode::nogetfl;
}

// The direction the k-th pipe2 is for: farvik asks in the order 0, 1, for
// each that may splice. -1: none is left.
int pipedirection(int k)
{
    // k drops only at a direction that may splice, since && skips the decrement otherwise. With
    // only direction 1 able to splice, k = 0 gives 1 and k = 1 gives -1.
    for (int dir = 0; dir < 2; ++dir)
        if (maysplice(dir) && k-- == 0)
            return dir;
    return -1;
}

int splicerscount()
{
    // Counted afresh from the modes of the moment, so the answer can change once an output's flags
    // are given back; settle keeps the first one.
    int n = 0;
    while (pipedirection(n) != -1)
        ++n;
    return n;
}

// relay/ownfd.h's rule: a descriptor of farvik's own is 10 or above.
constexpr int ownfrom = 10;

bool reservedfd(int fd) { return fd < ownfrom; }

// The lowest number from `from` up that a new descriptor would get.
int freefd(int from)
{
    // The search ends because the two pipes can occupy only a few numbers. A number still open at
    // either end of a pipe is passed over.
    for (int fd = from;; ++fd) {
        int which = 0;
        bool atlow = false;
        if (!reservedfd(fd) && pipeat(fd, which, atlow) == nullptr)
            return fd;
    }
}

} // namespace

// The relay's first read, write, wait or splice: by then farvik has chosen
// which directions splice, with the outputs' modes as they stand now (they
// are given back within the relay, as each one ends).
void settle()
{
    // -1 marks the choice as still open. Later calls leave the count alone, and pipe2 is refused
    // from here on.
    if (w.where == stage::relay && w.splicers == -1)
        w.splicers = splicerscount();
}

// The pipe with an end at `fd` (or handed at the reserved `fd` and not
// closed there yet), and which end.
ownpipe* pipeat(int fd, int& which, bool& atlow)
{
    for (ownpipe& p : w.pipes) {
        // An entry that pipe2 did not fill has no meaningful numbers, and a negative fd would
        // match the -1 of a closed end.
        if (!p.made || fd < 0)
            continue;
        for (int e = 0; e < 2; ++e) {
            if (p.low[e] == fd || p.end[e] == fd) {
                which = e;
                // An end not lifted yet has the same number in both fields and counts as low. Once
                // lifted from 1 to 10, fd 1 still finds it as low and fd 10 as lifted, until 1 is
                // closed.
                atlow = p.low[e] == fd;
                return &p;
            }
        }
    }
    return nullptr;
}

// Direction `dir` still has its pipe: it moves its bytes only by splice,
// or drains the pipe after a refusal.
bool pipeopen(int dir)
{
    // The low numbers count too: after a failed lift an end is open at its reserved number alone.
    for (const ownpipe& p : w.pipes)
        if (p.made && p.dir == dir && (p.end[0] != -1 || p.end[1] != -1 || p.low[0] != -1 || p.low[1] != -1))
            return true;
    return false;
}

// Compares addresses, so `o` must be the element of w.out itself; a copy would always give 1.
int outdir(const output& o) { return &o == &w.out[0] ? 0 : 1; }

namespace {

// What both splices require of the pipe. maysplice is asked again on each call, so a splice after
// the output went back to blocking fails here.
void checkspliceable(const ownpipe& p, const char* what)
{
    if (p.low[0] != -1 || p.low[1] != -1 || p.end[0] == -1 || p.end[1] == -1)
        fail("%s on a pipe not wholly lifted above the reserved descriptors", what);
    if (p.refused)
        fail("%s after the kernel refused one in its direction", what);
    if (!maysplice(p.dir))
        fail("%s in direction %d, which may not splice", what, p.dir);
}

// Moves up to `len` bytes from the input into its empty pipe, as counts only. Returns the bytes
// moved, 0 at the input's end, or -1 with errno set.
ssize_t splicein(input& i, ownpipe& p, size_t len, unsigned int flags)
{
    checkspliceable(p, "splice in");
    if (&i != &w.in[p.dir])
        fail("splice from %d into the pipe of the other direction", i.fd);
    const output& o = w.out[p.dir];
    if ((flags & ~static_cast<unsigned int>(SPLICE_F_NONBLOCK | SPLICE_F_MOVE)) != 0)
        fail("splice from %d with flags %#x", i.fd, flags);
    if (len == 0 || len > w.piece)
        fail("splice from %d of %zu bytes, pieces of %u", i.fd, len, w.piece);
    if (i.ended)
        fail("splice from %d after it ended", i.fd);
    // Spliced bytes do not pass through farvik's memory, so the swallow strings must have been
    // read and compared before this.
    if (!greetingsout() || !swallowed(w.in[0]) || !swallowed(w.in[1]))
        fail("splice from %d before the opening exchange was over", i.fd);
    // One piece at a time: all that was read past the swallow string must be out. With 9000 bytes
    // to relay and 8000 written after the greeting, 1000 still wait, in the pipe or in the buffer,
    // and no new piece may start.
    if (p.held != 0 || o.written - o.greetlen != relayed(i))
        fail("splice from %d while %llu bytes of the last piece wait (%llu in the pipe)", i.fd,
             static_cast<unsigned long long>(relayed(i) - (o.written - o.greetlen)),
             static_cast<unsigned long long>(p.held));
    if (w.endfirst && w.relayended)
        fail("splice from %d with -e after an input ended", i.fd);

    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    std::uint64_t n = 0;
    // A spent script ends the input. Otherwise the low three bits choose the case and the upper
    // five the size: op 2 with a len of 8192 gives 8192 * 1 / 33 = 248 bytes, op 250 gives 32/33
    // of it.
    switch (op < 0 ? 5 : op & 7) {
    case 0:
    case 1: n = std::min<std::uint64_t>(len, 1 + (op >> 3)); break;
    case 2:
    case 3: n = std::max<std::uint64_t>(1, len * (1 + (op >> 3)) / 33); break;
    case 4:
        logcall("splice in(%d, %zu) -> EAGAIN", i.fd, len);
        if (!nonblocking(i.fd))
            fail("splice from %d with nothing to read while it is blocking", i.fd);
        errno = EAGAIN;
        return -1;
    case 5: n = 0; break;
    case 6:
        // A refusal (op 22 is EINVAL, 54 ENOSYS) is no failure of the run: farvik goes on without
        // splicing in this direction. EIO and EINTR do end the run, as a read error.
        if ((op & 16) != 0) {
            p.refused = true;
            errno = (op & 32) != 0 ? ENOSYS : EINVAL;
        } else {
            errno = (op & 8) != 0 ? EINTR : EIO;
            failnow(RC_READ);
        }
        logcall("splice in(%d, %zu) -> errno %d", i.fd, len, errno);
        return -1;
    default: n = len; break;
    }
    // A pipe smaller than the piece makes the splice short: a full 131072 against a capacity of
    // 65536 moves 65536. An end stays 0.
    n = std::min(n, p.capacity);
    logcall("splice in(%d, %zu) -> %llu", i.fd, len, static_cast<unsigned long long>(n));
    moved();
    if (n == 0) {
        i.ended = true;
        w.relayended = true;
        return 0;
    }
    // Both counts grow together; drain later works out from them where in the input the held bytes
    // lie.
    i.delivered += n;
    p.held = n;
    return static_cast<ssize_t>(n);
}

// Passes the held bytes on to the output, perhaps in part. What is not taken stays in `held` for
// the next splice or for a drain.
ssize_t spliceout(ownpipe& p, int fd, size_t len, unsigned int flags)
{
    checkspliceable(p, "splice out");
    output* o = outputof(fd);
    if (o == nullptr || o != &w.out[p.dir])
        fail("splice to %d from a pipe that does not carry its bytes", fd);
    const input& from = w.in[p.dir];
    // SPLICE_F_MORE is accepted for a TCP output only.
    if ((flags & ~static_cast<unsigned int>(SPLICE_F_NONBLOCK | SPLICE_F_MOVE | SPLICE_F_MORE)) != 0 ||
        ((flags & SPLICE_F_MORE) != 0 && !o->tcp))
        fail("splice to %d with flags %#x", fd, flags);
    if (o->endasked || o->closed)
        fail("splice to %d after its end was passed on", fd);
    if (!greeted(*o) || !greeted(firstgreeting()))
        fail("splice to %d before the greetings were out", fd);
    // The whole rest must be offered each time: after 3000 of 8000 bytes went out, the next call
    // has to ask for 5000.
    if (p.held == 0 || len != p.held)
        fail("splice to %d of %zu bytes from a pipe that holds %llu", fd, len,
             static_cast<unsigned long long>(p.held));
    // Bytes written past the greeting plus those in the pipe must equal the bytes read to relay,
    // as 12000 + 8000 = 20000. A smaller sum means bytes were lost, a larger one that some were
    // doubled.
    if (o->written - o->greetlen + p.held != relayed(from))
        fail("splice to %d: the pipe's bytes are not the next ones (lost or doubled)", fd);
    if (!nonblocking(fd))
        fail("splice to %d, which is blocking: it may wait in the kernel", fd);
    // The attempt uses up the room an earlier look found, whatever its outcome.
    w.room[fd] = false;

    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    taken t{len, 0};
    // Refusals are picked out before the shared model of a give sees the byte: op 11 is EINVAL, 27
    // is ENOSYS. The held bytes stay in the pipe, to be drained.
    if (op >= 0 && (op & 3) == 3 && (op & 8) != 0) {
        p.refused = true;
        t.err = (op & 16) != 0 ? ENOSYS : EINVAL;
    } else {
        t = giveoutcome(op, o->kind, len, false, interrupted);
    }
    const size_t n = t.n;
    const int err = t.err;
    if (err != 0) {
        // EAGAIN and a refusal leave the run going; any other errno must stop it with the write
        // code.
        if (err != EAGAIN && !p.refused)
            failnow(RC_WRITE);
        logcall("splice out(%d, %zu) -> errno %d", fd, len, err);
        errno = err;
        return -1;
    }
    logcall("splice out(%d, %zu%s) -> %zu", fd, len, (flags & SPLICE_F_MORE) != 0 ? ", more" : "", n);
    o->written += n;
    p.held -= n;
    moved();
    return static_cast<ssize_t>(n);
}

} // namespace

// Farvik reads its own pipe only to take back what it holds once the kernel
// has refused a splice: the direction's waiting piece, into its buffer.
ssize_t drain(ownpipe& p, void* buf, size_t len)
{
    if (p.end[0] == -1 || p.low[0] != -1)
        fail("read of a pipe's read end before it was lifted");
    // The drain must take everything in one read, and only after a refusal.
    if (!p.refused || p.held == 0 || len != p.held)
        fail("read(%d) of %zu bytes from a pipe that holds %llu%s", p.end[0], len,
             static_cast<unsigned long long>(p.held), p.refused ? "" : ", with no refusal");
    input& from = w.in[p.dir];
    // The direction's first read fixes its buffer; later ones must use the same.
    if (from.buf == nullptr)
        from.buf = buf;
    else if (from.buf != buf)
        fail("read(%d) of a pipe's bytes into another buffer than its direction's", p.end[0]);
    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    // Reported as a write failure, not a read failure: the input had already delivered these
    // bytes.
    if (op >= 0 && (op & 15) == 14) {
        logcall("drain(%d, %zu) -> EIO", p.end[0], len);
        failnow(RC_WRITE);
        errno = EIO;
        return -1;
    }
    auto* b = static_cast<std::uint8_t*>(buf);
    // The held bytes are the last ones delivered, so they are generated again from their
    // positions: with 9000 delivered and 1000 held, positions 8000 to 8999.
    for (std::uint64_t k = 0; k < p.held; ++k)
        b[k] = gen(p.dir, from.delivered - p.held + k, from.swallowlen);
    logcall("drain(%d, %zu) -> %zu", p.end[0], len, len);
    p.held = 0;
    return static_cast<ssize_t>(len);
}

// fcntl on an end of farvik's own pipe: lifting it, or sizing the pipe.
int pipefcntl(ownpipe& p, int which, bool atlow, int fd, int cmd, long arg)
{
    bool interrupted = false;
    bool outlasted = false;
    if (cmd == F_DUPFD_CLOEXEC) {
        // Once lifted, `end` differs from the low number, so a second lift of the same end fails
        // here.
        if (!atlow || p.end[which] != fd)
            fail("fcntl(%d, F_DUPFD_CLOEXEC) of a pipe end that is not at a reserved number", fd);
        if (arg < ownfrom)
            fail("fcntl(%d, F_DUPFD_CLOEXEC, %ld) may land below %d", fd, arg, ownfrom);
        const int op = scripted(nullptr, interrupted, nullptr, outlasted);
        if (op >= 0 && (op & 7) == 7) {
            logcall("fcntl(%d, F_DUPFD_CLOEXEC) -> EMFILE", fd);
            // The end is left at its reserved number only, to be closed there.
            p.end[which] = -1;
            errno = EMFILE;
            return -1;
        }
        // The low number stays open beside the new one until farvik closes it, as with a real
        // duplicate.
        const int high = freefd(static_cast<int>(arg));
        p.end[which] = high;
        logcall("fcntl(%d, F_DUPFD_CLOEXEC) -> %d", fd, high);
        return high;
    }
    if (cmd != F_SETPIPE_SZ)
        fail("fcntl(%d, %d) on a pipe of farvik's own", fd, cmd);
    if (atlow)
        fail("fcntl(%d, F_SETPIPE_SZ) on a pipe end not lifted yet", fd);
    if (p.sized || arg != static_cast<long>(w.piece))
        fail("fcntl(%d, F_SETPIPE_SZ, %ld) with pieces of %u%s", fd, arg, w.piece, p.sized ? ", again" : "");
    p.sized = true;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    // Not being allowed to resize does not fail the run. The pipe keeps 65536 bytes (op 3) or has
    // only 4096 (op 7), which makes later splices short.
    if (op >= 0 && (op & 3) == 3) {
        p.capacity = (op & 4) != 0 ? 4096 : 65536;
        logcall("fcntl(%d, F_SETPIPE_SZ, %ld) -> EPERM, %llu", fd, arg, static_cast<unsigned long long>(p.capacity));
        errno = EPERM;
        return -1;
    }
    // Rounds up to a power of two from 4096: 8192 stays 8192, 10000 becomes 16384.
    std::uint64_t size = 4096;
    while (size < static_cast<std::uint64_t>(arg))
        size *= 2;
    p.capacity = size;
    logcall("fcntl(%d, F_SETPIPE_SZ, %ld) -> %llu", fd, arg, static_cast<unsigned long long>(size));
    return static_cast<int>(size);
}

int pipeclose(ownpipe& p, int which, bool atlow, int fd)
{
    if (atlow) {
        p.low[which] = -1;
        // An end never lifted has no other number, so closing the low one closes it altogether. A
        // lifted end keeps its high number.
        if (p.end[which] == fd)
            p.end[which] = -1;
    } else
        p.end[which] = -1;
    if (!atlow && p.low[which] != -1)
        fail("close(%d) of a lifted end before its reserved number %d", fd, p.low[which]);
    logcall("close(%d), an end of the pipe of direction %d", fd, p.dir);
    return 0;
}

void checkpipes()
{
    // A relay that made none of the calls that settle the choice still has -1 here, so the count
    // is taken now.
    settle();
    const int want = w.splicers;
    // Failed pipe2 calls count as well: what matters is that each direction able to splice asked.
    if (w.pipecalls != want)
        fail("%d pipe2 calls, but %d directions may splice", w.pipecalls, want);
    for (const ownpipe& p : w.pipes)
        if (p.made && (p.end[0] != -1 || p.end[1] != -1 || p.low[0] != -1 || p.low[1] != -1))
            fail("the pipe of direction %d left open", p.dir);
}

} // namespace layer

using namespace layer;

extern "C" {

ssize_t __wrap_splice(int in, loff_t* offin, int out, loff_t* offout, size_t len, unsigned int flags)
{
    if (!activenow())
        return __real_splice(in, offin, out, offout, len, flags);
    // Must come before the checks below, since a splice is one of the calls that close the time
    // for pipe2.
    settle();
    notafterfailure("splice", in);
    if (offin != nullptr || offout != nullptr)
        fail("splice(%d, %d) at an offset", in, out);
    if ((flags & SPLICE_F_NONBLOCK) == 0)
        fail("splice(%d, %d) that may wait on its pipe", in, out);
    int win = 0, wout = 0;
    bool lowin = false, lowout = false;
    ownpipe* from = pipeat(in, win, lowin);
    ownpipe* to = pipeat(out, wout, lowout);
    // Only an input into a write end, or a read end onward, is let through, and in both cases the
    // end must be at its lifted number.
    if (to != nullptr && from == nullptr && wout == 1 && !lowout && inputof(in) != nullptr)
        return splicein(*inputof(in), *to, len, flags);
    if (from != nullptr && to == nullptr && win == 0 && !lowin)
        return spliceout(*from, out, len, flags);
    fail("splice(%d, %d) that is neither from an input into a pipe of farvik's own nor on from one", in, out);
}

int __wrap_pipe2(int* fds, int flags)
{
    if (!activenow())
        return __real_pipe2(fds, flags);
    notafterfailure("pipe2", -1);
    if (w.where != stage::relay)
        fail("pipe2 outside the relay");
    if (w.splicers != -1)
        fail("pipe2 once the relay has begun to move bytes");
    if (flags != (O_NONBLOCK | O_CLOEXEC))
        fail("pipe2 with flags %#x", static_cast<unsigned>(flags));
    // Two pipes with ends at reserved numbers could be handed the same number, so the first must
    // be clear of them.
    for (const ownpipe& p : w.pipes)
        if (p.made && (p.low[0] != -1 || p.low[1] != -1))
            fail("pipe2 before the last pipe was lifted off the reserved descriptors");
    const int dir = pipedirection(w.pipecalls);
    if (dir == -1 || w.pipecalls >= 2)
        fail("pipe2 number %d, with only the directions that may splice asking", w.pipecalls + 1);
    // Counted before the outcome is known, so after a failure for direction 0 the next call is for
    // direction 1.
    ++w.pipecalls;
    bool interrupted = false;
    bool outlasted = false;
    const int op = scripted(nullptr, interrupted, nullptr, outlasted);
    if (op >= 0 && (op & 7) == 7) {
        errno = (op & 8) != 0 ? ENFILE : EMFILE;
        logcall("pipe2 for direction %d -> errno %d", dir, errno);
        return -1;
    }
    // The first pipe that succeeds takes entry 0, even if it is direction 1's. Entries are
    // therefore matched by `dir`, not by index.
    ownpipe& p = w.pipes[w.pipes[0].made ? 1 : 0];
    p = ownpipe{{-1, -1}, {-1, -1}, dir, 0, 65536, false, false, true};
    constexpr int reserved[] = {0, 1, 2, 6, 7};
    const int pick = op < 0 ? 0 : op >> 6;
    for (int e = 0; e < 2; ++e) {
        // Bits 4 and 5 put the read and write end at a reserved number, and the top two bits say
        // where in the list to start. Op 112 gives pick 1 and both ends low: 1 and 2.
        if (op >= 0 && (op & (16 << e)) != 0) {
            p.low[e] = p.end[e] = reserved[(pick + e) % 5];
        } else {
            // The entry is already marked made, so the second search skips the number the first
            // end got: 10, then 11.
            p.end[e] = freefd(ownfrom);
        }
        fds[e] = p.end[e];
    }
    logcall("pipe2 for direction %d -> %d, %d", dir, fds[0], fds[1]);
    return 0;
}

} // extern "C"
