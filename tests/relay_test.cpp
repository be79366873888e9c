// The relay loop: trace lines, pieces, half-close, failures of reads and
// writes, and bulk data in both directions over every kind of channel.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "sides.h"
#include "texts.h"

using harness::wire;

namespace {

using rows::PrintTo;

// --- Both inputs at their end from the start. ---

class BothEnded : public ::testing::TestWithParam<wire> {};

// The held trace lines are written before 1 is ended, whether it is shut
// down (a socket) or closed (a pipe): every line arrives and the run ends
// with 0.
TEST_P(BothEnded, TraceOfOneIterationEndingBothDirections)
{
    harness::setup s;
    s.fd1 = GetParam();
    s.fd7 = GetParam();
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out1, texts::endedrun()) << harness::show(r.out1);
    EXPECT_EQ(r.out7, "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, BothEnded, ::testing::Values(wire::pipe, wire::socketpair, wire::tcp),
                         rows::named{});

// --- Nineteen lines: 3 bytes and the end on 0, then 2 bytes and the end on 6. ---

// Descriptor 1 is a terminal, so each trace line is out as soon as it is
// printed and the driver can wait for the relay to be back in select before
// it sends the next event.
TEST(Trace, NineteenLinesOfTwoDirectionsEndingOneAfterTheOther)
{
    harness::setup s;
    s.fd1 = wire::pty;
    harness::child c = harness::start(s);
    using namespace texts;
    std::string seen = harness::readuntil(c.from1, selloop() + loop(2));
    ASSERT_EQ(seen, selloop() + loop(2));

    ASSERT_TRUE(harness::send(c.to0, "abc"));
    EXPECT_EQ(harness::readn(c.from7, 3), "abc");
    const std::string first = selected(1) + xfer(0, 7) + read(3) + outofloop(-1) + loop(2);
    seen += harness::readuntil(c.from1, first);
    ASSERT_EQ(seen, selloop() + loop(2) + first) << harness::show(seen);

    harness::endinput(c, c.to0);
    const std::string second = selected(1) + xfer(0, 7) + outofloop(0) + loop(1);
    seen += harness::readuntil(c.from1, second);
    ASSERT_EQ(seen, selloop() + loop(2) + first + second) << harness::show(seen);

    ASSERT_TRUE(harness::send(c.to6, "xy"));
    // The relayed bytes follow the line that announced them.
    const std::string third = selected(1) + xfer(6, 1) + read(2) + "xy" + outofloop(-1) + loop(1);
    seen += harness::readuntil(c.from1, third);
    ASSERT_EQ(seen, selloop() + loop(2) + first + second + third) << harness::show(seen);

    harness::endinput(c, c.to6);
    const std::string fourth = selected(1) + xfer(6, 1) + outofloop(0);
    seen += harness::readuntil(c.from1, fourth);
    EXPECT_EQ(seen, selloop() + loop(2) + first + second + third + fourth) << harness::show(seen);

    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    harness::release(c);
}

// --- Pieces of at most 512 bytes. ---

class Pieces : public ::testing::TestWithParam<wire> {};

// Bytes that are all there when the pass starts: reads of 512 until less is
// left, each followed by another read, then the end.
TEST_P(Pieces, WaitingBytesAreReadIn512sAndWrittenWhole)
{
    harness::setup s;
    s.args = {"-q"};
    s.fd0 = s.fd6 = GetParam();
    s.fd7 = wire::socketpair;
    s.preload0 = harness::randombytes(5000, 1);
    s.preload6 = harness::randombytes(1025, 2);
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out7, s.preload0);
    EXPECT_EQ(r.out1, s.preload6 + texts::endedrun(5000, 1025)) << harness::show(r.out1);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Pieces, ::testing::Values(wire::pipe, wire::socketpair),
                         rows::named{});

// Bytes that arrive while the relay runs: however they come, no read is
// above 512, a pass ends only at a read that brought nothing, and the
// counts add up to what was sent. Descriptor 1 is a terminal, which the end
// of 6 leaves open, so that the trace goes on to the end.
TEST(Pieces, ArrivingBytesNeverMoreThan512AtOnce)
{
    harness::setup s;
    s.args = {"-q"};
    s.fd1 = wire::pty;
    s.ended6 = true;
    const std::string data = harness::randombytes(1 << 20, 3);
    const harness::result r = harness::run(s, data, "", 30000);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_TRUE(r.out7 == data) << "relayed bytes differ";

    std::istringstream in(r.out1);
    std::size_t total = 0;
    int full = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("xfer: read ", 0) == 0) {
            const int n = std::stoi(l.substr(11));
            EXPECT_GT(n, 0);
            EXPECT_LE(n, 512);
            total += static_cast<std::size_t>(n);
            full += n == 512 ? 1 : 0;
        } else if (l.rfind("xfer: out of the loop, n = ", 0) == 0) {
            // A pass ends when the input has nothing more (-1), at its end
            // (0), or after its share of a large volume (the last piece read).
            const int n = std::stoi(l.substr(27));
            EXPECT_TRUE(n >= -1 && n <= 512) << l;
        }
    }
    EXPECT_EQ(total, data.size());
    EXPECT_GT(full, 0);
}

// --- Half-close: one input ends, the other direction goes on. ---

class HalfClose : public ::testing::TestWithParam<sides::side> {};

TEST_P(HalfClose, OutputShutDownWhileTheOtherDirectionCarriesOn)
{
    const sides::side& sd = GetParam();
    harness::setup s;
    s.args = {"-qq"};
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = wire::socketpair;
    harness::child c = harness::start(s);

    ASSERT_TRUE(harness::send(c.*sd.in, "first"));
    harness::endinput(c, c.*sd.in);
    bool eof = false;
    EXPECT_EQ(harness::readall(c.*sd.out, 5000, &eof), "first");
    EXPECT_TRUE(eof) << "output not shut down after its input ended";
    EXPECT_TRUE(harness::running(c));

    for (const char* piece : {"still ", "open"}) {
        ASSERT_TRUE(harness::send(c.*sd.otherin, piece));
        EXPECT_EQ(harness::readn(c.*sd.otherout, std::string(piece).size()), piece);
    }
    EXPECT_TRUE(harness::running(c));
    harness::endinput(c, c.*sd.otherin);
    EXPECT_EQ(harness::readall(c.*sd.otherout, 5000, &eof), "");
    EXPECT_TRUE(eof);

    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
}

INSTANTIATE_TEST_SUITE_P(Directions, HalfClose, ::testing::Values(sides::zero, sides::six),
                         [](const auto& info) { return std::string(info.param.name) + "EndsFirst"; });

// --- A reset connection on an input. ---

class Reset : public ::testing::TestWithParam<sides::side> {};

TEST_P(Reset, StatusThreeWithTheSystemText)
{
    const sides::side& sd = GetParam();
    harness::setup s;
    s.args = {"-qq"};
    s.*sd.inwire = wire::tcp;
    harness::child c = harness::start(s);
    harness::reset(c, c.*sd.in);
    EXPECT_TRUE(ended(harness::finish(c), 3, texts::report("doit", "read() error", ECONNRESET)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Reset, ::testing::Values(sides::zero, sides::six),
                         [](const auto& info) { return "Fd" + std::to_string(info.param.infd); });

// --- Writes that fail. ---

struct writecase {
    const char* name;
    const sides::side* sd;  // the direction whose output fails
    wire w;              // the failing output's wiring
    bool closereader;    // we close our reading end first
    bool ignoresigpipe;
    int sig;             // expected signal, or 0
    int code;            // expected status when no signal
    const char* report;  // expected stderr
    const char* piece = nullptr;  // -b; a large one splices on Linux
};

class WriteFailure : public ::testing::TestWithParam<writecase> {};

TEST_P(WriteFailure, KilledByTheSignalOrStatusFour)
{
    const writecase& wc = GetParam();
    const sides::side& sd = *wc.sd;
    harness::setup s;
    s.args = {"-qq"};
    if (wc.piece != nullptr)
        s.args.insert(s.args.end(), {"-b", wc.piece});
    s.ignoresigpipe = wc.ignoresigpipe;
    s.*sd.outwire = wc.w;
    harness::child c = harness::start(s);
    if (wc.closereader)
        harness::closeend(c, c.*sd.out);
    // Only the failed write can end the run with anything but 0.
    const harness::result r = sides::collect(c, sd, "abc", "");
    if (wc.sig != 0) {
        EXPECT_TRUE(killedby(r.st, wc.sig));
        EXPECT_EQ(r.err, wc.report);
    } else {
        EXPECT_TRUE(ended(r, wc.code, wc.report));
    }
}

const std::string brokenpipe = texts::report("doit", "write() error", EPIPE);
const std::string badfd = texts::report("doit", "write() error", EBADF);

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFailure,
    ::testing::Values(
        writecase{"PipeOn7", &sides::zero, wire::pipe, true, false, SIGPIPE, 0, ""},
        writecase{"SocketOn7", &sides::zero, wire::socketpair, true, false, SIGPIPE, 0, ""},
        writecase{"PipeOn1", &sides::six, wire::pipe, true, false, SIGPIPE, 0, ""},
        writecase{"SocketOn1", &sides::six, wire::socketpair, true, false, SIGPIPE, 0, ""},
        writecase{"PipeOn7Ignored", &sides::zero, wire::pipe, true, true, 0, 4, brokenpipe.c_str()},
        writecase{"SocketOn7Ignored", &sides::zero, wire::socketpair, true, true, 0, 4, brokenpipe.c_str()},
        writecase{"PipeOn1Ignored", &sides::six, wire::pipe, true, true, 0, 4, brokenpipe.c_str()},
        writecase{"SocketOn1Ignored", &sides::six, wire::socketpair, true, true, 0, 4, brokenpipe.c_str()},
        writecase{"Closed7", &sides::zero, wire::closed, false, false, 0, 4, badfd.c_str()},
        writecase{"Closed1", &sides::six, wire::closed, false, false, 0, 4, badfd.c_str()},
        // farvik's own pipes must not take the number of a closed output.
        writecase{"PipeOn7LargePieces", &sides::zero, wire::pipe, true, false, SIGPIPE, 0, "", "65536"},
        writecase{"SocketOn1IgnoredLargePieces", &sides::six, wire::socketpair, true, true, 0, 4,
                  brokenpipe.c_str(), "65536"},
        writecase{"Closed7LargePieces", &sides::zero, wire::closed, false, false, 0, 4, badfd.c_str(), "65536"},
        writecase{"Closed1LargePieces", &sides::six, wire::closed, false, false, 0, 4, badfd.c_str(), "65536"}),
    rows::named{});

// --- Bulk data in both directions at once. ---

struct wiring {
    const char* name;
    harness::setup s;
    std::size_t bytes0 = 6 << 20;  // into 0; half as much, and a bit, into 6
    bool paced = false;            // 1 and 7 read slowly, so that writes come out short
};

// Bulk runs quietly: a trace line for every piece of megabytes would be
// most of what the test reads.
harness::setup quietly(wire fd0, wire fd1, wire fd6, wire fd7, const char* piece = nullptr)
{
    harness::setup s{.fd0 = fd0, .fd1 = fd1, .fd6 = fd6, .fd7 = fd7};
    s.args = {"-qq"};
    if (piece != nullptr)
        s.args.insert(s.args.end(), {"-b", piece});
    return s;
}

class Bulk : public ::testing::TestWithParam<wiring> {};

TEST_P(Bulk, RandomMegabytesBothWaysEveryByteIntact)
{
    const wiring& w = GetParam();
    const std::string in0 = harness::randombytes(w.bytes0, 10);
    const std::string in6 = harness::randombytes(w.bytes0 * 5 / 6, 11);
    harness::traffic t;
    t.slow1 = t.slow7 = w.paced;
    t.maxread = 100000;
    t.pauseevery = 8;
    t.pause_us = 1000;
    harness::child c = harness::start(w.s);
    const harness::result r = harness::collect(c, in0, in6, t, {}, 90000);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out7.size(), in0.size());
    EXPECT_TRUE(r.out7 == in0) << "bytes from 0 to 7 differ";
    EXPECT_EQ(r.out1.size(), in6.size());
    EXPECT_TRUE(r.out1 == in6) << "bytes from 6 to 1 differ";
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Bulk,
    ::testing::Values(wiring{"FourPipes", quietly(wire::pipe, wire::pipe, wire::pipe, wire::pipe)},
                      wiring{"SharedSocketPairs",
                             quietly(wire::socketpair, wire::shared, wire::socketpair, wire::shared)},
                      wiring{"SharedTcp", quietly(wire::tcp, wire::shared, wire::tcp, wire::shared)},
                      wiring{"FourTcp", quietly(wire::tcp, wire::tcp, wire::tcp, wire::tcp)},
                      wiring{"Mixed", quietly(wire::pipe, wire::socketpair, wire::tcp, wire::pipe)},
                      // large and tiny pieces, read slowly
                      wiring{"LargePiecesSharedSockets",
                             quietly(wire::socketpair, wire::shared, wire::socketpair, wire::shared, "65536"),
                             16 << 20, true},
                      wiring{"LargestPiecesPipes", quietly(wire::pipe, wire::pipe, wire::pipe, wire::pipe, "1048576"),
                             16 << 20, true},
                      wiring{"LargePiecesTcp", quietly(wire::tcp, wire::tcp, wire::tcp, wire::tcp, "65536"),
                             16 << 20, true},
                      wiring{"OneBytePiecesMixed", quietly(wire::pipe, wire::socketpair, wire::tcp, wire::pipe, "1"),
                             64 << 10, true}),
    rows::named{});

// --- A shared non-blocking output that fills up. ---

struct sharedcase {
    const char* name;
    wire kind;
    // The direction whose output shares one socket with the other input
    // and is read slowly: zero shares 7 with 6, six shares 1 with 0.
    const sides::side* sd;
    int sockbuf;   // loopback TCP grows its buffers beyond what a slow reader fills
};

class SharedSlowPeer : public ::testing::TestWithParam<sharedcase> {};

// The output shares its open file with an input that farvik made
// non-blocking, so its writes meet a full buffer; they must wait, not fail.
TEST_P(SharedSlowPeer, SixtyFourMebibytesArriveIntact)
{
    const sharedcase& sc = GetParam();
    const sides::side& sd = *sc.sd;
    harness::setup s;
    s.args = {"-qq"};
    s.*sd.otherinwire = sc.kind;
    s.*sd.outwire = wire::shared;
    s.sockbuf = sc.sockbuf;
    const std::string big = harness::randombytes(64 << 20, 20);
    const std::string small = harness::randombytes(1 << 20, 21);
    harness::child c = harness::start(s);
    harness::traffic t;
    t.*sd.slow = true;
    t.maxread = 32768;
    t.pauseevery = 8;
    t.pause_us = 1000;
    const harness::result r = sides::collect(c, sd, big, small, t, 100000);
    EXPECT_TRUE(ended(r, 0, ""));
    const std::string& gotbig = r.*sd.got;
    const std::string& gotsmall = r.*sd.othergot;
    EXPECT_EQ(gotbig.size(), big.size());
    EXPECT_TRUE(gotbig == big) << "bytes to the shared output differ";
    EXPECT_TRUE(gotsmall == small) << "bytes of the other direction differ";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SharedSlowPeer,
    ::testing::Values(sharedcase{"SocketPair67", wire::socketpair, &sides::zero, 0},
                      sharedcase{"SocketPair01", wire::socketpair, &sides::six, 0},
                      sharedcase{"Tcp67", wire::tcp, &sides::zero, 32768}),
    rows::named{});

// --- Trace lines when descriptor 1 is a socket. ---

class TraceWithData : public ::testing::TestWithParam<wire> {};

// The bytes from 6 are written at once; the trace lines wait in the buffer
// and come after them, complete.
TEST_P(TraceWithData, RelayedBytesThenEveryLine)
{
    harness::setup s;
    s.fd1 = GetParam();
    s.preload0 = "abc";
    s.preload6 = "xy";
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out1, "xy" + texts::endedrun(3, 2)) << harness::show(r.out1);
    EXPECT_EQ(r.out7, "abc");
}

INSTANTIATE_TEST_SUITE_P(Outputs, TraceWithData, ::testing::Values(wire::pipe, wire::socketpair),
                         rows::named{});

// Once 1 is shut down, the trace lines of the direction that goes on are not
// printed: written to the shut socket, they would kill the process by
// SIGPIPE.
TEST(TraceToSocket, NoLinesAfterOneIsShutDownAndStatusZero)
{
    harness::setup s;
    s.fd1 = wire::socketpair;
    s.ended6 = true;
    harness::child c = harness::start(s);
    using namespace texts;
    bool eof = false;
    EXPECT_EQ(harness::readall(c.from1, 5000, &eof),
              selloop() + loop(2) + selected(1) + xfer(6, 1) + outofloop(0));
    EXPECT_TRUE(eof);

    ASSERT_TRUE(harness::send(c.to0, "later"));
    EXPECT_EQ(harness::readn(c.from7, 5), "later");
    harness::endinput(c, c.to0);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    harness::release(c);
}

// --- Trace lines to a terminal that has gone away. ---

// Every trace line now fails to be written and sets errno to EIO. The read
// that ended a pass decides, and the report shows, its own error.
struct HungUpTerminal : ::testing::Test {
    harness::child c;

    void SetUp() override
    {
        harness::setup s;
        s.fd1 = wire::pty;
        s.fd6 = wire::tcp;
        c = harness::start(s);
        // On a terminal each trace line goes out as it is printed: once the
        // first has come, every later one meets the hung-up terminal.
        ASSERT_EQ(harness::readuntil(c.from1, texts::selloop()).rfind(texts::selloop(), 0), 0U);
        harness::closeend(c, c.from1);
    }

    void TearDown() override { harness::release(c); }
};

TEST_F(HungUpTerminal, DrainedInputDoesNotEndTheRelay)
{
    ASSERT_TRUE(harness::send(c.to0, "abc"));
    EXPECT_EQ(harness::readn(c.from7, 3), "abc");
    ASSERT_TRUE(harness::send(c.to0, "def"));
    EXPECT_EQ(harness::readn(c.from7, 3), "def");
    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
}

TEST_F(HungUpTerminal, ReportCarriesTheReadError)
{
    harness::reset(c, c.to6);
    EXPECT_TRUE(ended(harness::finish(c), 3, texts::report("doit", "read() error", ECONNRESET)));
}

} // namespace
