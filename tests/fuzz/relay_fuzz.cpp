// The opening exchange and the relay loop in-process, over the scripted
// layer of layer.h. The input is eight bytes that choose the settings and
// the kind of each descriptor, then the script (see layer.h for what each
// script byte means to each call):
//
//   0  bit 0 -e, 1 trace lines (-E), 2 -M, 3 -m, 4 -S, 5 -s, 6 -t, 7 fd 7 is TCP
//   1  the piece size
//   2  low: -M length; high: terminals among 0, 1, 6, 7
//   3  low: -m length; bit 4 fd 1 is TCP, 5 fd 0 and 6 fd 6 non-blocking
//      already, 7 TCP_NODELAY on already
//   4  low: -S length; high: 1 + the index of its wrong byte, 0 for none
//   5  the same for -s
//   6  bits 0-1 kind of fd 1, 2-3 of fd 7 (socket, pipe, file); bit 4 fd 2
//      is a terminal; 5 fd 1 and 6 fd 7 non-blocking already
//   7  the idle limit: 1 + 4 * this, in ms

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>

#include "front/settings.h"
#include "layer.h"
#include "relay/fdpair.h"
#include "relay/modes.h"
#include "relay/relay.h"

using namespace layer;

namespace {

constexpr std::size_t headerlen = 8;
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
        std::uint8_t b = gen(input, k);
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
    default: return outkind::socket;
    }
}

std::uint32_t piecesize(std::uint8_t b)
{
    return b < 224 ? 1 + b % 32 : 512U << (b % 4);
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
    settings.quiet = settings.traceerr ? 0 : 2;
    settings.idlems = (h[0] & 64) != 0 ? 1 + 4U * h[7] : 0;

    w = world{};
    w.script = script;
    w.length = length;
    w.in[0] = {0, on[2] ? lens[2] : 0, wrongS, 0, false};
    w.in[1] = {6, on[3] ? lens[3] : 0, wrongs, 0, false};
    const bool tcp7 = (h[0] & 128) != 0;
    const bool tcp1 = (h[3] & 16) != 0;
    w.out[0] = {7, 0, settings.greetdst, on[1] ? lens[1] : 0, 0,
                tcp7 ? outkind::socket : kindof(h[6] >> 2), tcp7, false, false};
    w.out[1] = {1, 1, settings.greetsrc, on[0] ? lens[0] : 0, 0,
                tcp1 ? outkind::socket : kindof(h[6]), tcp1, false, false};
    for (int fd = 0; fd < 8; ++fd)
        w.modes[fd] = {fd == 2 ? O_WRONLY : O_RDWR, false, (h[3] & 128) != 0};
    const int ttys[4] = {0, 1, 6, 7};
    for (int b = 0; b < 4; ++b)
        w.modes[ttys[b]].tty = (h[2] & (16 << b)) != 0;
    w.modes[2].tty = (h[6] & 16) != 0;
    if ((h[3] & 32) != 0)
        w.modes[0].flags |= O_NONBLOCK;
    if ((h[3] & 64) != 0)
        w.modes[6].flags |= O_NONBLOCK;
    if ((h[6] & 32) != 0)
        w.modes[1].flags |= O_NONBLOCK;
    if ((h[6] & 64) != 0)
        w.modes[7].flags |= O_NONBLOCK;
    for (int fd = 0; fd < 8; ++fd)
        w.initial[fd] = w.modes[fd];
    w.piece = settings.piece;
    w.endfirst = settings.endfirst;
    w.trace = settings.traceerr;
    w.limitns = static_cast<std::int64_t>(settings.idlems) * 1000000;
    w.now = 1000000000000LL + 12345;
    w.lastmove = w.now;
}

// What a run that ended with `code` must have left behind.
void checkend(rcode code)
{
    if (w.failed) {
        if (code != w.want)
            fail("returned %u, but the failed call implies %u", code, w.want);
    } else {
        if (code != RC_OK)
            fail("returned %u, and no call failed", code);
        for (const output& o : w.out) {
            const input& from = w.in[o.feeder];
            if (o.written != o.greetlen + relayed(from))
                fail("fd %d: %llu bytes read from fd %d were never written", o.fd,
                     static_cast<unsigned long long>(o.greetlen + relayed(from) - o.written), from.fd);
            if (from.ended && !o.endasked)
                fail("fd %d ended, but fd %d was not told", from.fd, o.fd);
            if (!w.endfirst && !from.ended)
                fail("returned 0 before fd %d ended", from.fd);
        }
        if (w.endfirst && !w.relayended)
            fail("returned 0 with -e before an input ended");
    }
    for (const int fd : {0, 1, 2, 6, 7}) {
        if (w.modes[fd].flags != w.initial[fd].flags)
            fail("fd %d: file status flags %#x not given back (%#x)", fd, static_cast<unsigned>(w.modes[fd].flags),
                 static_cast<unsigned>(w.initial[fd].flags));
        if (w.modes[fd].nodelay != w.initial[fd].nodelay)
            fail("fd %d: TCP_NODELAY not given back", fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < headerlen)
        return 0;
    configure(data, data + headerlen, size - headerlen);
    activate(true);
    // As the init phase does before the relay.
    setnonblock(0);
    setnonblock(6);
    const rcode code = selloop(srcpair, dstpair);
    restoreall();
    activate(false);
    checkend(code);
    return 0;
}
