// The init phase, the opening exchange, the relay loop and main's ending
// in-process, over the scripted layer of layer.h. What an input means, from
// its version byte to the script, is in grammar.h.

#include <csetjmp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>

#include "front/ending.h"
#include "front/options.h"
#include "base/settings.h"
#include "grammar.h"
#include "hexmodel.h"
#include "layer.h"
#include "relay/capture.h"
#include "relay/relay.h"
#include "relay/trace.h"

using namespace layer;

namespace {

constexpr std::size_t maxtext = 15;

// -M, -m, -S, -s: settings points into these.
char texts[4][maxtext + 1];

const char* greeting(char* t, std::size_t len, char base)
{
    for (std::size_t k = 0; k < len; ++k)
        t[k] = static_cast<char>(base + k % 26);
    t[len] = '\0';
    return t;
}

// The input's own first bytes, one of them changed when `wrong` says so, so
// that the fuzzer meets matches and mismatches alike.
const char* swallowtext(char* t, int input, std::size_t len, std::uint64_t wrong)
{
    for (std::size_t k = 0; k < len; ++k) {
        std::uint8_t b = gen(input, k, len);
        if (k == wrong)
            b = b == 255 ? 1 : b + 1;
        t[k] = static_cast<char>(b);
    }
    t[len] = '\0';
    return t;
}

outkind kindof(int bits)
{
    switch (bits & 3) {
    case 1: return outkind::pipe;
    case 2: return outkind::file;
    case 3: return outkind::chardev;
    default: return outkind::socket;
    }
}

// Small pieces mostly; large ones up to a pass's share of the input, which
// one read can take; and from 8 KiB up to the largest, which splice.
std::uint32_t piecesize(std::uint8_t b)
{
    if (b < 224)
        return 1 + b % 32;
    return b < 240 ? 512U << (b % 8) : 8192U << (b % 8);
}

std::uint32_t idlelimit(std::uint8_t b)
{
    if (b < 128)
        return 1 + 4U * b;
    if (b < 192)
        return 1000U * (b - 127U);
    if (b < 254)
        return 250U * (b - 191U);
    return b == 254 ? maxidlems / 1000 * 1000 : maxidlems;
}

void startsignals(std::uint8_t h)
{
    signals& s = w.sig;
    for (int sig = 1; sig < NSIG; ++sig) {
        s.act[sig] = {};
        s.act[sig].sa_handler = SIG_DFL;
    }
    const int ignored[] = {SIGHUP, SIGINT, SIGPIPE};
    for (int b = 0; b < 3; ++b)
        if ((h & (8 << b)) != 0)
            s.act[ignored[b]].sa_handler = SIG_IGN;
    sigemptyset(&s.startmask);
    if ((h & 64) != 0)
        sigaddset(&s.startmask, SIGTERM);
    if ((h & 128) != 0)
        sigaddset(&s.startmask, SIGCONT);
    s.mask = s.startmask;
    sigemptyset(&s.pending);
    sigemptyset(&s.early);
    sigemptyset(&s.late);
    s.caught = 0;
    s.soft = 0;
}

// Sets up the world and `settings` from the header.
void configure(const std::uint8_t* h, const std::uint8_t* script, std::size_t length)
{
    const bool on[4] = {(h[0] & 4) != 0, (h[0] & 8) != 0, (h[0] & 16) != 0, (h[0] & 32) != 0};
    const std::size_t lens[4] = {h[2] & 15U, h[3] & 15U, h[4] & 15U, h[5] & 15U};
    const std::uint64_t wrongS = (h[4] >> 4) == 0 ? ~0ULL : (h[4] >> 4) - 1U;
    const std::uint64_t wrongs = (h[5] >> 4) == 0 ? ~0ULL : (h[5] >> 4) - 1U;

    settings = settingsrec{};
    settings.greetsrc = on[0] ? greeting(texts[0], lens[0], 'A') : nullptr;
    settings.greetdst = on[1] ? greeting(texts[1], lens[1], 'a') : nullptr;
    settings.swallowsrc = on[2] ? swallowtext(texts[2], 0, lens[2], wrongS) : nullptr;
    settings.swallowdst = on[3] ? swallowtext(texts[3], 1, lens[3], wrongs) : nullptr;
    settings.piece = piecesize(h[1]);
    settings.endfirst = (h[0] & 1) != 0;
    settings.traceerr = (h[0] & 2) != 0;
    const bool traceout = !settings.traceerr && (h[10] & 8) != 0;
    settings.quiet = settings.traceerr || traceout ? 0 : 2;
    settings.idlems = (h[0] & 64) != 0 ? idlelimit(h[7]) : 0;

    w = world{};
    w.script = script;
    w.length = length;
    w.where = stage::init;
    const bool tcp7 = (h[0] & 128) != 0;
    const bool tcp1 = (h[3] & 16) != 0;
    const bool same01 = tcp1 && (h[10] & 32) != 0;
    const bool same67 = tcp7 && (h[10] & 64) != 0;
    w.in[0] = {0, on[2] ? lens[2] : 0, wrongS, 0, false, nullptr, same01 ? 1 : -1, 0, false};
    w.in[1] = {6, on[3] ? lens[3] : 0, wrongs, 0, false, nullptr, same67 ? 0 : -1, 0, false};
    w.out[0] = {7, 0, settings.greetdst, on[1] ? lens[1] : 0, 0,
                tcp7 ? outkind::socket : kindof(h[6] >> 2), tcp7, false, false, -1};
    w.out[1] = {1, 1, settings.greetsrc, on[0] ? lens[0] : 0, 0,
                tcp1 ? outkind::socket : kindof(h[6]), tcp1, false, false, -1};
    w.line[1] = {w.out[1].kind, true, false, false};
    const outkind kinds2[4] = {outkind::chardev, outkind::pipe, outkind::socket, outkind::file};
    w.line[2] = {kinds2[h[8] & 3], true, false, false};
    for (int fd = 0; fd < 8; ++fd)
        w.modes[fd] = {fd == 2 ? O_WRONLY : O_RDWR, false, (h[3] & 128) != 0, fcntlmode::works, 0};
    const int ttys[4] = {0, 1, 6, 7};
    for (int b = 0; b < 4; ++b)
        w.modes[ttys[b]].tty = (h[2] & (16 << b)) != 0;
    // An input that is a socket is no terminal.
    for (const input& i : w.in)
        if (i.sameas != -1)
            w.modes[i.fd].tty = false;
    w.modes[2].tty = (h[6] & 16) != 0 && w.line[2].kind == outkind::chardev;
    const int nonblock[5][3] = {{0, 3, 32}, {6, 3, 64}, {1, 6, 32}, {7, 6, 64}, {2, 8, 4}};
    for (const auto& n : nonblock)
        if ((h[n[1]] & n[2]) != 0)
            w.modes[n[0]].flags |= O_NONBLOCK;
    const int fcfds[4] = {0, 6, 1, 7};
    for (int b = 0; b < 4; ++b)
        w.modes[fcfds[b]].fc = static_cast<fcntlmode>((h[9] >> (2 * b)) & 3);
    // Farvik sets an input's mode once; a terminal's refusal later is an
    // output's concern.
    for (const int fd : {0, 6})
        if (w.modes[fd].fc == fcntlmode::setonce)
            w.modes[fd].fc = fcntlmode::works;
    w.modes[2].fc = static_cast<fcntlmode>(h[10] & 3);
    for (int fd = 0; fd < 8; ++fd)
        w.initial[fd] = w.modes[fd];
    w.splicers = -1;
    w.piece = settings.piece;
    w.endfirst = settings.endfirst;
    w.tracefd = settings.traceerr ? 2 : traceout ? 1 : -1;
    w.cap.on = (h[11] & 1) != 0;
    settings.capture = w.cap.on ? capturepath : nullptr;
    w.cap.fails = (h[11] & 2) == 0 ? 0 : (h[11] & 4) != 0 ? EACCES : ENOENT;
    w.cap.existed = (h[11] & 6) == 4;
    w.cap.atlow = (h[11] & 8) != 0;
    w.cap.fd = -1;
    w.cap.low = -1;
    w.cap.flags = O_WRONLY | O_APPEND;
    sigemptyset(&w.cap.raised);
    w.jobshell = (h[10] & 4) != 0;
    w.limitns = static_cast<std::int64_t>(settings.idlems) * 1000000;
    w.now = 1000000000000LL + 12345;
    w.lastmove = w.now;
    startsignals(h[8]);
}

bool member(const sigset_t& s, int sig) { return sig > 0 && sig < NSIG && sigismember(&s, sig) == 1; }

int firstof(const sigset_t& s)
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (member(s, sig))
            return sig;
    return 0;
}

bool outoftime() { return w.limitns != 0 && w.now - w.lastmove >= w.limitns; }

// What the relay's result must be, given what the layer made happen.
void checkrelay(const result& r)
{
    const signals& s = w.sig;
    if (r.code == RC_SIGNAL && !member(s.early, r.sig))
        fail("the relay returned signal %d, which never came", r.sig);
    if (w.failed) {
        if (r.code != w.want)
            fail("the relay returned %u, but the failed call implies %u", r.code, w.want);
        return;
    }
    if (s.soft != 0 && r.code != RC_SIGNAL)
        fail("the relay returned %u after a wait saw signal %d", r.code, s.soft);
    if (w.timedout && r.code != RC_TIMEOUT && s.soft == 0)
        fail("the relay returned %u after a wait ran out of time", r.code);
    if (r.code == RC_TIMEOUT && !w.timedout && !w.lookedout && !outoftime())
        fail("the relay timed out with time left");
    if (r.code != RC_OK && r.code != RC_TIMEOUT && r.code != RC_SIGNAL)
        fail("the relay returned %u, and no call failed", r.code);
    if (r.code != RC_OK)
        return;
    // Every byte a read gave farvik reached its output, and every end was
    // passed on.
    for (const output& o : w.out) {
        const input& from = w.in[o.feeder];
        if (o.written != o.greetlen + relayed(from))
            fail("fd %d: %llu bytes read from fd %d were never written", o.fd,
                 static_cast<unsigned long long>(o.greetlen + relayed(from) - o.written), from.fd);
        if (from.ended && !from.endeddropped && !o.endasked)
            fail("fd %d ended, but fd %d was not told", from.fd, o.fd);
        if (!w.endfirst && !from.ended)
            fail("returned 0 before fd %d ended", from.fd);
    }
    if (w.endfirst && !w.relayended)
        fail("returned 0 with -e before an input ended");
    // Closing a socket with bytes unread resets the connection, and what the
    // kernel still held for the peer is lost.
    for (const input& i : w.in) {
        if (i.sameas == -1 || i.ended)
            continue;
        const output& o = w.out[i.sameas];
        if (o.unacked != 0)
            fail("returned 0 with fd %d unread and %lld bytes on fd %d, the same socket, not acknowledged (-1: never "
                 "asked): closing it resets them",
                 i.fd, static_cast<long long>(o.unacked), o.fd);
    }
}

// How the process ended: by a signal that came, or with the run's status.
void checkending(const result& r, int status)
{
    const signals& s = w.sig;
    if (w.died != 0) {
        if (!member(s.early, w.died) && !member(s.late, w.died))
            fail("farvik died by signal %d, which never came", w.died);
        if (r.code == RC_SIGNAL && w.died != r.sig)
            fail("farvik died by signal %d, not by %d that ended the run", w.died, r.sig);
    } else {
        if (const int sig = firstof(s.early); sig != 0)
            fail("signal %d came, and farvik exited with %d instead of dying by it", sig, status);
        if (status != static_cast<int>(clampcode(r.code)))
            fail("exit status %d for a run that ended with %u", status, r.code);
    }
    // A regular file takes every line whole, at a signal's end too.
    for (const int fd : {1, 2}) {
        const lines& l = w.line[fd];
        if (l.kind == outkind::file && !l.broken && !l.atlinestart)
            fail("fd %d, a regular file, ends in a cut line", fd);
    }
    for (const int fd : {0, 1, 2, 6, 7}) {
        if (w.modes[fd].flags != w.initial[fd].flags)
            fail("fd %d: file status flags %#x not given back (%#x)", fd, static_cast<unsigned>(w.modes[fd].flags),
                 static_cast<unsigned>(w.initial[fd].flags));
        if (w.modes[fd].nodelay != w.initial[fd].nodelay)
            fail("fd %d: TCP_NODELAY not given back", fd);
    }
}

// The bytes a capture channel may hold at `pos`, and how many it may hold:
// what went to 7 and 1, the greetings, the pieces the swallow strings took.
struct channelview {
    const char* name;
    std::uint64_t limit;
    int input;                 // gen's input; -1: the greeting `text`
    std::uint64_t skip;        // gen positions before the channel's first
    std::uint64_t swallowlen;
    const char* text;
};

std::uint8_t expected(const channelview& c, std::uint64_t pos)
{
    if (c.input < 0)
        return static_cast<std::uint8_t>(c.text[pos]);
    return gen(c.input, c.skip + pos, c.swallowlen);
}

// Stops a capture a run left open (a process would have ended), through a
// record that cannot be written: the next run starts with none.
void closecapture()
{
    if (!capturing())
        return;
    w.cap.resetting = true;
    // The run is over: what it left pending is no signal of this stop, and
    // its idle clock is gone with its relay.
    sigemptyset(&w.sig.pending);
    static idleclock none{0, 0, false};
    capturestart(none);
    activate(true);
    const char one = 'x';
    capturerecord("0>S", &one, 1);
    activate(false);
    w.cap.resetting = false;
    if (capturing())
        fail("a capture that failed to write did not stop");
}

// The capture parses as records whose bytes, per channel, run on from the
// last and are those that channel passed. The capture's offsets run on
// over a process, and farvik's capture lives on from run to run here: a
// channel's first record in a run sets where it stands. Only a capture that
// stopped, or a run that did not end well, may end in a cut record.
void checkcapture(bool cutok)
{
    if (!w.cap.on || w.cap.fails != 0)
        return;
    if (w.cap.low != -1)
        fail("the capture's low descriptor %d never closed", w.cap.low);
    if (w.cap.stopped && !w.cap.closed)
        fail("the capture stopped and its descriptor stayed open");
    if (sigismember(&w.cap.raised, SIGPIPE) == 1 || sigismember(&w.cap.raised, SIGXFSZ) == 1)
        fail("a signal a capture write raised was not taken back");
    if (w.pipecalls != 0)
        fail("a direction made a pipe to splice through while capturing");
    const output& o7 = w.out[0];
    const output& o1 = w.out[1];
    const input& i0 = w.in[0];
    const input& i6 = w.in[1];
    channelview views[6] = {
        {"0>7", o7.written - std::min(o7.written, o7.greetlen), 0, i0.swallowlen, i0.swallowlen, nullptr},
        {"6>1", o1.written - std::min(o1.written, o1.greetlen), 1, i6.swallowlen, i6.swallowlen, nullptr},
        {"M>1", std::min(o1.written, o1.greetlen), -1, 0, 0, o1.greeting},
        {"m>7", std::min(o7.written, o7.greetlen), -1, 0, 0, o7.greeting},
        {"0>S", std::min(i0.delivered, i0.swallowlen), 0, 0, i0.swallowlen, nullptr},
        {"6>s", std::min(i6.delivered, i6.swallowlen), 1, 0, i6.swallowlen, nullptr},
    };
    std::uint64_t offsets[6] = {};
    std::uint64_t base[6] = {};
    bool seen[6] = {};
    cutok = cutok || w.cap.stopped;
    // A stopped capture ends in the chunk farvik failed to write, as it
    // formatted it.
    const std::string d = w.cap.data + w.cap.lost;
    std::size_t at = 0;
    while (at < d.size()) {
        const std::size_t eol = d.find('\n', at);
        // Only a stopped capture may end in a cut record.
        if (eol == std::string::npos) {
            if (!cutok)
                fail("the capture ends in a cut header line");
            return;
        }
        const std::string head = d.substr(at, eol + 1 - at);
        char when[64];
        char channel[8];
        std::size_t len = 0;
        int used = 0;
        if (std::sscanf(head.c_str(), "# %63s %7s %zu\n%n", when, channel, &len, &used) != 3 || len == 0 ||
            static_cast<std::size_t>(used) != head.size())
            fail("capture byte %zu: not a record's header: %s", at, head.c_str());
        int c = 0;
        while (c < 6 && std::strcmp(views[c].name, channel) != 0)
            ++c;
        if (c == 6)
            fail("capture byte %zu: unknown channel %s", at, channel);
        const channelview& v = views[c];
        if (!seen[c]) {
            // A record cut within its first line's offset tells nothing of
            // where its channel stands.
            if (d.size() - (eol + 1) < 8 && cutok)
                return;
            unsigned long long first = 0;
            if (std::sscanf(d.c_str() + eol + 1, "%8llx", &first) != 1)
                fail("capture byte %zu: a record of %s without lines", at, channel);
            base[c] = first;
            seen[c] = true;
        }
        const std::uint64_t from = base[c] + offsets[c];
        if (offsets[c] + len > v.limit)
            fail("capture: %zu bytes of %s past %llu, which it passed only %llu of", len, channel,
                 static_cast<unsigned long long>(offsets[c]), static_cast<unsigned long long>(v.limit));
        std::string bytes;
        for (std::size_t k = 0; k < len; ++k)
            bytes += static_cast<char>(expected(v, offsets[c] + k));
        const std::string want = head + hexmodel::lines(bytes, from);
        const std::string got = d.substr(at, want.size());
        if (got != want) {
            if (cutok && at + got.size() == d.size() && want.compare(0, got.size(), got) == 0)
                return;
            // An ending signal that came while the capture waited for room
            // leaves the record cut, and records go on until the relay's next
            // wait ends the run; the cut chunk counts as recorded.
            std::size_t cut = head.size();
            while (cut < got.size() && got[cut] == want[cut])
                ++cut;
            if (firstof(w.sig.early) != 0 && d.compare(at + cut, 2, "# ") == 0) {
                offsets[c] += std::min<std::size_t>(len, 16384);
                at += cut;
                continue;
            }
            std::size_t k = 0;
            while (k < got.size() && got[k] == want[k])
                ++k;
            fail("capture byte %zu: record of %zu bytes of %s at %llu is not those bytes, from its byte %zu: "
                 "\"%.80s\" where \"%.80s\"",
                 at, len, channel, static_cast<unsigned long long>(offsets[c]), k, got.c_str() + k,
                 want.c_str() + k);
        }
        offsets[c] += len;
        at += want.size();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An input of another grammar means something else: it is not run.
    if (size < 1 + headerlen || data[0] != grammarversion)
        return 0;
    ++data;
    --size;
    configure(data, data + headerlen, size - headerlen);
    activate(true);
    // A fresh process has no trace yet and no signal noted.
    static idleclock none{0, 0, false};
    tracestart(false, STDOUT_FILENO, none);
    result r = initrun();
    freshsignals();
    const bool initok = succeeded(r);
    relaycounts n{0, 0};
    if (initok) {
        w.where = stage::relay;
        r = relay(0, nullptr, n);
        checkpipes();
        checkrelay(r);
    } else if (!w.failed || r.code != w.want) {
        fail("init returned %u, but the failed call implies %u", r.code, w.failed ? w.want : RC_OK);
    }
    w.where = stage::ending;
    // A line telling of the capture's stop that a failed wait cut short is
    // not closed with a line break: the report line may continue it.
    if (w.cap.stopline) {
        w.trouble2 = true;
        w.cap.stopline = false;
    }

    // main's ending; a death comes back here.
    std::jmp_buf death;
    w.death = &death;
    volatile int status = -1;
    if (setjmp(death) == 0)
        status = endrun(initok ? "doit" : "init", r, n, 0);
    w.death = nullptr;
    activate(false);
    checkending(r, status);
    checkcapture(r.code != RC_OK || w.died != 0);
    closecapture();
    return 0;
}
