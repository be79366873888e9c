// The opening exchange: greetings written and swallow strings awaited before
// the relay starts, in their fixed order.

#include <gtest/gtest.h>

#include <cerrno>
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

using texts::nomatch;
using texts::nomore;
const std::string badfd = texts::report("doit", "write() error", EBADF);

// --- The order of the four steps, shown by which step fails first. ---

struct ordercase {
    const char* name;
    harness::setup s;  // an input not ended there stays open
    int code = 0;
    std::string err;
    std::string out1;
    std::string out7;
};

class Order : public ::testing::TestWithParam<ordercase> {};

TEST_P(Order, StepsRunInTheirFixedOrder)
{
    const ordercase& oc = GetParam();
    harness::child c = harness::start(oc.s);
    // The open inputs get nothing more: a step waiting on one never ends.
    harness::result r = harness::finish(c);
    if (c.from1 != -1)
        r.out1 = harness::readall(c.from1);
    if (c.from7 != -1)
        r.out7 = harness::readall(c.from7);
    harness::release(c);
    EXPECT_TRUE(ended(r, oc.code, oc.err));
    EXPECT_EQ(r.out1, oc.out1) << harness::show(r.out1);
    EXPECT_EQ(r.out7, oc.out7) << harness::show(r.out7);
}

// Every command line names the options in the order -s, -S, -m, -M.
INSTANTIATE_TEST_SUITE_P(
    Steps, Order,
    ::testing::Values(
        // Both swallows match; what follows them is relayed.
        ordercase{"AllMatch",
                  {.args = {"-qq", "-s", "six", "-S", "zero", "-m", "G7", "-M", "G1"}, .preload0 = "zeroA",
                   .preload6 = "sixB", .ended0 = true, .ended6 = true},
                  0, "", "G1B", "G7A"},
        // 0 is awaited before 6: 0 ends, the wrong bytes on 6 are not read.
        ordercase{"ZeroBeforeSix",
                  {.args = {"-qq", "-s", "six", "-S", "zero"}, .preload6 = "bad", .ended0 = true, .ended6 = true},
                  6, nomore, "", ""},
        ordercase{"ZeroBeforeSixOpen", {.args = {"-qq", "-s", "six", "-S", "zero"}, .preload0 = "bad", .ended0 = true},
                  9, nomatch, "", ""},
        // Greetings go out before any swallow string is awaited.
        ordercase{"GreetingsFirst",
                  {.args = {"-qq", "-s", "six", "-S", "zero", "-m", "G7", "-M", "G1"}, .preload0 = "bad",
                   .ended0 = true},
                  9, nomatch, "G1", "G7"},
        // -M before -m: the greeting on 1 is out when the one on 7 fails.
        ordercase{"GreetOneBeforeSeven", {.args = {"-qq", "-m", "G7", "-M", "G1"}, .fd7 = wire::closed},
                  4, badfd, "G1", ""},
        // A failed greeting ends the exchange: no swallow string is awaited.
        ordercase{"FailedGreetingSkipsSwallows",
                  {.args = {"-qq", "-s", "six", "-S", "zero", "-m", "G7", "-M", "G1"}, .fd7 = wire::closed},
                  4, badfd, "G1", ""},
        ordercase{"FailedGreetingOnOne",
                  {.args = {"-qq", "-s", "six", "-S", "zero", "-m", "G7", "-M", "G1"}, .fd1 = wire::closed},
                  4, badfd, "", ""},
        // A mismatch ends the exchange: the step for 6 does not run, and
        // nothing is relayed in either direction.
        ordercase{"MismatchSkipsLaterSteps",
                  {.args = {"-qq", "-s", "six", "-S", "zero"}, .preload0 = "zerX", .preload6 = "sixB"},
                  9, nomatch, "", ""}),
    rows::named{});

// --- All four options while the driver watches. ---

TEST(Exchange, GreetingsThenSwallowOnZeroThenSixWhileEarlyBytesWait)
{
    harness::setup s;
    s.args = {"-qq", "-s", "six", "-S", "zero", "-m", "to seven", "-M", "to one"};
    harness::child c = harness::start(s);
    EXPECT_EQ(harness::readn(c.from1, 6), "to one");
    EXPECT_EQ(harness::readn(c.from7, 8), "to seven");

    // Early bytes on 6, which do not match -S, stay unread while 0 is awaited.
    const std::string early = "sixearly";
    ASSERT_TRUE(harness::send(c.to6, early));
    EXPECT_TRUE(harness::quiet(c.from1, 300));
    EXPECT_EQ(harness::unread(c.to6), static_cast<int>(early.size()));
    EXPECT_TRUE(harness::running(c));

    ASSERT_TRUE(harness::send(c.to0, "zerofrom zero"));
    EXPECT_EQ(harness::readn(c.from1, 5), "early");
    EXPECT_EQ(harness::readn(c.from7, 9), "from zero");
    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    EXPECT_EQ(harness::readall(c.from1), "");
    EXPECT_EQ(harness::readall(c.from7), "");
    harness::release(c);
}

// --- One swallow string, on either input and over either kind of channel. ---

using sides::side;

using swallowparam = std::tuple<side, wire>;

// The first words of a swallow case's name: its side and kind of channel,
// such as ZeroPipe or SixSocket.
template <class Param>
std::string sidechannel(const Param& p)
{
    return std::string(std::get<0>(p).name) + (std::get<1>(p) == wire::pipe ? "Pipe" : "Socket");
}

struct Swallow : ::testing::TestWithParam<swallowparam> {
    harness::child c;
    const side& sd = std::get<0>(GetParam());

    void SetUp() override
    {
        harness::setup s;
        s.args = {"-qq", sd.swallow, "HELLO"};
        s.fd0 = s.fd1 = s.fd6 = s.fd7 = std::get<1>(GetParam());
        c = harness::start(s);
        // Bytes waiting on the other input show when the relay has begun.
        ASSERT_TRUE(harness::send(c.*sd.otherin, "x"));
    }

    void TearDown() override { harness::release(c); }

    void endsuccessfully()
    {
        harness::endinput(c, c.*sd.in);
        harness::endinput(c, c.*sd.otherin);
        EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    }
};

TEST_P(Swallow, ArrivingOneByteAtATime)
{
    const std::string want = "HELLO";
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(harness::send(c.*sd.in, want.substr(i, 1)));
        ASSERT_TRUE(harness::drained(c.*sd.in)) << "byte " << i << " not read";
        if (i + 1 < want.size()) {
            EXPECT_TRUE(harness::quiet(c.*sd.otherout, 50)) << "relayed before byte " << i + 1;
        }
    }
    EXPECT_EQ(harness::readn(c.*sd.otherout, 1), "x");
    ASSERT_TRUE(harness::send(c.*sd.in, "tail"));
    EXPECT_EQ(harness::readn(c.*sd.out, 4), "tail");
    endsuccessfully();
}

TEST_P(Swallow, FurtherBytesInTheSameWriteAreRelayed)
{
    ASSERT_TRUE(harness::send(c.*sd.in, "HELLOHELLO and more"));
    EXPECT_EQ(harness::readn(c.*sd.out, 14), "HELLO and more");
    EXPECT_EQ(harness::readn(c.*sd.otherout, 1), "x");
    endsuccessfully();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Swallow,
    ::testing::Combine(::testing::Values(sides::zero, sides::six), ::testing::Values(wire::pipe, wire::socketpair)),
    [](const auto& info) { return sidechannel(info.param); });

// --- Swallow strings that fail. ---

struct failcase {
    const char* name;
    std::vector<std::string> pieces;  // each sent once the one before is read
    bool end;                         // then the input ends
    int code;
    const std::string* err;
};

using failparam = std::tuple<side, wire, failcase>;

class SwallowFails : public ::testing::TestWithParam<failparam> {};

// The step ends with the read that shows the fault, while the input is still
// open; nothing read is relayed and the relay does not start.
TEST_P(SwallowFails, AtOnceWithNothingRelayed)
{
    const side& sd = std::get<0>(GetParam());
    const failcase& fc = std::get<2>(GetParam());
    harness::setup s;
    s.args = {"-qq", sd.swallow, "HELLO"};
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = std::get<1>(GetParam());
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.*sd.otherin, "x"));
    for (std::size_t i = 0; i < fc.pieces.size(); ++i) {
        ASSERT_TRUE(harness::send(c.*sd.in, fc.pieces[i]));
        if (i + 1 < fc.pieces.size()) {
            ASSERT_TRUE(harness::drained(c.*sd.in));
        }
    }
    if (fc.end)
        harness::endinput(c, c.*sd.in);
    EXPECT_TRUE(ended(harness::finish(c), fc.code, *fc.err));
    EXPECT_EQ(harness::readall(c.*sd.out), "");
    EXPECT_EQ(harness::readall(c.*sd.otherout), "");
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SwallowFails,
    ::testing::Combine(
        ::testing::Values(sides::zero, sides::six), ::testing::Values(wire::pipe, wire::socketpair),
        ::testing::Values(failcase{"WrongFirstByte", {"J"}, false, 9, &nomatch},
                          failcase{"WrongByteInLaterPiece", {"HE", "LP"}, false, 9, &nomatch},
                          failcase{"CaseDiffers", {"HELL", "o"}, false, 9, &nomatch},
                          failcase{"LeadingByte", {"xHELLO"}, false, 9, &nomatch},
                          failcase{"EndMidString", {"HE"}, true, 6, &nomore},
                          failcase{"EndInLaterPiece", {"HE", "LL"}, true, 6, &nomore},
                          failcase{"EndAtOnce", {}, true, 6, &nomore})),
    [](const auto& info) { return sidechannel(info.param) + std::get<2>(info.param).name; });

// --- Empty texts: no write, no read. ---

struct emptycase {
    const char* name;
    harness::setup s;  // the preloads are what each input carries
};

class EmptyText : public ::testing::TestWithParam<emptycase> {};

TEST_P(EmptyText, DoesNothingAndTheRelayGoesOn)
{
    harness::setup s = GetParam().s;
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out1, s.preload6);
    EXPECT_EQ(r.out7, s.preload0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, EmptyText,
    ::testing::Values(
        // Even a write of no bytes to a closed descriptor would fail.
        emptycase{"GreetOneClosed", {.args = {"-qq", "-M", ""}, .fd1 = wire::closed, .preload0 = "abc"}},
        emptycase{"GreetSevenClosed", {.args = {"-qq", "-m", ""}, .fd7 = wire::closed, .preload6 = "xyz"}},
        // A read would take bytes away from the relay, or meet the end.
        emptycase{"SwallowZeroWithBytes", {.args = {"-qq", "-S", ""}, .preload0 = "abc", .preload6 = "xyz"}},
        emptycase{"SwallowSixWithBytes", {.args = {"-qq", "-s", ""}, .preload0 = "abc", .preload6 = "xyz"}},
        emptycase{"SwallowZeroAtItsEnd", {.args = {"-qq", "-S", ""}, .preload6 = "xyz"}},
        emptycase{"SwallowSixAtItsEnd", {.args = {"-qq", "-s", ""}, .preload0 = "abc"}},
        emptycase{"AllFour",
                  {.args = {"-qq", "-s", "", "-S", "", "-m", "", "-M", ""}, .preload0 = "abc", .preload6 = "xyz"}}),
    rows::named{});

// --- A greeting far larger than the socket buffer. ---

struct biggreetcase {
    const char* name;
    const side* sd;  // the greeting goes to its output, which shares a socket with the other input
    wire kind;
};

class BigGreeting : public ::testing::TestWithParam<biggreetcase> {};

// The output shares its socket with a non-blocking input and the peer reads
// slowly: the greeting waits for room and arrives whole, then the relay runs.
TEST_P(BigGreeting, OnASharedSocketReadSlowly)
{
    const biggreetcase& bc = GetParam();
    const side& sd = *bc.sd;
    // An argument of this size is still accepted by execve.
    std::string greeting = harness::randombytes(120000, 30);
    for (char& ch : greeting)
        if (ch == '\0')
            ch = 'z';
    harness::setup s;
    s.args = {"-qq", sd.greeting, greeting};
    s.sockbuf = 4096;
    s.*sd.otherinwire = bc.kind;
    s.*sd.outwire = wire::shared;
    harness::child c = harness::start(s);
    harness::traffic t;
    t.*sd.slow = true;
    t.maxread = 1500;
    t.pauseevery = 4;
    t.pause_us = 1000;
    const std::string mine = "after " + std::string(sd.infd == 0 ? "zero" : "six");
    const std::string theirs = "after " + std::string(sd.infd == 0 ? "six" : "zero");
    const harness::result r = sides::collect(c, sd, mine, theirs, t, 60000);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_TRUE(r.*sd.got == greeting + mine) << (r.*sd.got).size() << " bytes on " << sd.outfd;
    EXPECT_TRUE(r.*sd.othergot == theirs) << (r.*sd.othergot).size() << " bytes on " << sides::other(sd).outfd;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, BigGreeting,
    ::testing::Values(biggreetcase{"SevenSocketPair", &sides::zero, wire::socketpair},
                      biggreetcase{"SevenTcp", &sides::zero, wire::tcp},
                      biggreetcase{"OneSocketPair", &sides::six, wire::socketpair}),
    rows::named{});

// --- The -M greeting and the trace lines on one descriptor. ---

TEST(GreetingAndTrace, GreetingReachesAPipeAheadOfTheFirstTraceLine)
{
    harness::setup s;
    s.args = {"-M", "hello\n"};
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out1, "hello\n" + texts::endedrun()) << harness::show(r.out1);
}

// A terminal gets each trace line as it is printed, so there the first
// trace line comes first: the order above is the buffer's doing.
TEST(GreetingAndTrace, TerminalGetsTheFirstTraceLineFirst)
{
    harness::setup s;
    s.args = {"-M", "hello\n"};
    s.fd1 = wire::pty;
    s.ended0 = s.ended6 = true;
    harness::child c = harness::start(s);
    const std::string want = texts::selloop() + "hello\n" + texts::endedrun().substr(texts::selloop().size());
    EXPECT_EQ(harness::readuntil(c.from1, want), want);
    EXPECT_TRUE(ended(harness::wait(c), 0));
    harness::release(c);
}

} // namespace
