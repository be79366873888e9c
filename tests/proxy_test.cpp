// -P and -p: the PROXY header about the connection on 6 (toward 1) and on 0
// (toward 7), byte for byte over loopback TCP between distinct addresses,
// IPv6 and a dual-stack listener, UNKNOWN/LOCAL for pipes and socket pairs,
// its place before the greetings, the swallow strings and the trace lines,
// the -r counts, and a header that cannot be written.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "tcpends.h"
#include "texts.h"

using harness::wire;

namespace {

using rows::PrintTo;
using texts::proxyunknown;

// farvik with `args` on descriptors the test made (harness::startwith).
harness::child launch(const std::vector<std::string>& args, const int theirs[4], const int mine[4])
{
    return harness::startwith({.args = args}, theirs, mine);
}

// A pipe for the child to read (`reads`) or write; {ours, theirs}.
void makepipe(bool reads, int& mine, int& theirs)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) == -1)
        tcpends::die("pipe");
    mine = reads ? p[1] : p[0];
    theirs = reads ? p[0] : p[1];
}

enum class net { ipv4, ipv6, dualstack };

struct tcpcase {
    const char* name;
    std::vector<std::string> args;
    bool on0;    // the client's connection is farvik's 0/1 (a super-server's
                 // wiring); else its 6/7 (under socat), the other pair pipes
    net n;
    int P = 0;   // the header versions expected toward 1 and toward 7
    int p = 0;
};

class OverTcp : public ::testing::TestWithParam<tcpcase> {};

// The client connects from 127.0.0.2 to 127.0.0.3 (or over ::1); farvik has
// the accepted end, and the header it writes names the client as source.
TEST_P(OverTcp, HeaderByteForByteBeforeTheRelayedBytes)
{
    const tcpcase& tc = GetParam();
    if (tc.n != net::ipv4 && !tcpends::hasipv6())
        GTEST_SKIP() << "no IPv6 loopback on this host";
    tcpends::link l;
    const bool six = tc.n == net::ipv6;
    tcpends::connect(l, six ? "::1" : "127.0.0.2", six ? "::1" : "127.0.0.3", tc.n == net::dualstack);
    const tcpends::ends e = tcpends::seen(l.client);
    const char* client = six ? "::1" : "127.0.0.2";
    const char* server = six ? "::1" : "127.0.0.3";
    auto about = [&](int version) { return tcpends::header(version, client, server, e.selfport, e.peerport); };

    int theirs[4];
    int mine[4];
    const int tcpat = tc.on0 ? 0 : 2;  // where the connection stands: 0/1 or 6/7
    const int pipesat = tc.on0 ? 2 : 0;
    theirs[tcpat] = theirs[tcpat + 1] = l.server;
    mine[tcpat] = mine[tcpat + 1] = l.client;
    makepipe(true, mine[pipesat], theirs[pipesat]);
    makepipe(false, mine[pipesat + 1], theirs[pipesat + 1]);
    l.client = l.server = -1;  // the child and the harness have them now

    // The header toward the connection's own peer is about the other pair:
    // pipes.
    const std::string head1 = tc.P == 0 ? "" : tc.on0 ? proxyunknown(tc.P) : about(tc.P);
    const std::string head7 = tc.p == 0 ? "" : tc.on0 ? about(tc.p) : proxyunknown(tc.p);
    harness::child c = launch(tc.args, theirs, mine);
    const harness::result r = harness::collect(c, "from zero", "from six");
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out1, head1 + "from six") << harness::show(r.out1);
    EXPECT_EQ(r.out7, head7 + "from zero") << harness::show(r.out7);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, OverTcp,
    ::testing::Values(
        // -P: under socat, the client on 6/7, the header toward 1 about 6
        tcpcase{"V1IPv4", {"-qq", "-P", "1"}, false, net::ipv4, 1, 0},
        tcpcase{"V2IPv4", {"-qq", "-P2"}, false, net::ipv4, 2, 0},
        tcpcase{"V1IPv6", {"-qq", "-P", "1"}, false, net::ipv6, 1, 0},
        tcpcase{"V2IPv6", {"-qq", "-P", "2"}, false, net::ipv6, 2, 0},
        tcpcase{"V1DualStackAsTcp4", {"-qq", "-P", "1"}, false, net::dualstack, 1, 0},
        tcpcase{"V2DualStackAsTcp4", {"-qq", "-P", "2"}, false, net::dualstack, 2, 0},
        // -p: the client on 0/1, the header toward 7 about 0
        tcpcase{"ToSevenV1IPv4", {"-qq", "-p", "1"}, true, net::ipv4, 0, 1},
        tcpcase{"ToSevenV2IPv4", {"-qq", "-p", "2"}, true, net::ipv4, 0, 2},
        tcpcase{"ToSevenV1IPv6", {"-qq", "-p1"}, true, net::ipv6, 0, 1},
        tcpcase{"ToSevenV2DualStackAsTcp4", {"-qq", "-p", "2"}, true, net::dualstack, 0, 2},
        // both: the one about the pipes is UNKNOWN or LOCAL, toward the client
        tcpcase{"BothClientOnSix", {"-qq", "-P", "1", "-p", "2"}, false, net::ipv4, 1, 2},
        tcpcase{"BothClientOnZero", {"-qq", "-p", "1", "-P", "2"}, true, net::ipv6, 2, 1}),
    rows::named{});

// --- Descriptors that are no TCP connection. ---

class NoTcp : public ::testing::TestWithParam<wire> {};

TEST_P(NoTcp, UnknownAndLocal)
{
    const wire w = GetParam();
    for (const int v : {1, 2}) {
        SCOPED_TRACE(v);
        harness::setup s{.args = {"-qq", "-P", std::to_string(v), "-p", std::to_string(3 - v)},
                         .fd0 = w, .fd1 = w, .fd6 = w, .fd7 = w};
        const harness::result r = harness::run(s, "abc", "de");
        EXPECT_TRUE(ended(r, 0, ""));
        EXPECT_EQ(r.out1, proxyunknown(v) + "de") << harness::show(r.out1);
        EXPECT_EQ(r.out7, proxyunknown(3 - v) + "abc") << harness::show(r.out7);
    }
}

INSTANTIATE_TEST_SUITE_P(Wirings, NoTcp, ::testing::Values(wire::pipe, wire::socketpair), rows::named{});

// --- The header's place among the opening's bytes. ---

struct placecase {
    const char* name;
    harness::setup s;
    std::string out1;
    std::string out7;
};

class Place : public ::testing::TestWithParam<placecase> {};

TEST_P(Place, HeadersFirst)
{
    const placecase& pc = GetParam();
    const harness::result r = harness::run(pc.s);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out1, pc.out1) << harness::show(r.out1);
    EXPECT_EQ(r.out7, pc.out7) << harness::show(r.out7);
}

// Every command line names the steps against their order.
INSTANTIATE_TEST_SUITE_P(
    Opening, Place,
    ::testing::Values(
        // headers, then greetings; swallowed bytes never show
        placecase{"BeforeGreetingsAndSwallows",
                  {.args = {"-qq", "-s", "six", "-S", "zero", "-m", "G7", "-M", "G1", "-p", "1", "-P", "2"},
                   .preload0 = "zeroA", .preload6 = "sixB", .ended0 = true, .ended6 = true},
                  proxyunknown(2) + "G1B", proxyunknown(1) + "G7A"},
        // without -qq the trace lines follow the header on 1
        placecase{"BeforeTheTraceLines",
                  {.args = {"-P", "1", "-M", "G1"}, .preload0 = "abc", .preload6 = "de", .ended0 = true,
                   .ended6 = true},
                  proxyunknown(1) + "G1de" + texts::endedrun(3, 2), "abc"},
        // -C rewrites relayed line ends, never the header's CR LF
        placecase{"NotRewrittenByCrlf",
                  {.args = {"-qq", "-C", "-p", "1"}, .preload0 = "a\nb", .ended0 = true, .ended6 = true},
                  "", proxyunknown(1) + "a\r\nb"}),
    rows::named{});

// On a terminal each trace line goes out at once: the header still comes
// before the first one.
TEST(Place, BeforeTheFirstTraceLineOnATerminal)
{
    harness::setup s{.args = {"-P", "2"}, .fd1 = wire::pty, .ended0 = true, .ended6 = true};
    harness::child c = harness::start(s);
    const std::string want = proxyunknown(2) + texts::selloop();
    const std::string got = harness::readn(c.from1, want.size());
    EXPECT_EQ(got, want) << harness::show(got);
    EXPECT_TRUE(harness::ended(harness::finish(c).st, 0));
}

// -r counts relayed bytes only: the headers are no more counted than the
// greetings.
TEST(Counts, SummaryLeavesTheHeadersOut)
{
    harness::setup s{.args = {"-qq", "-r", "-P", "1", "-p", "2", "-m", "G"}, .preload0 = "abc", .preload6 = "de",
                     .ended0 = true, .ended6 = true};
    const harness::result r = harness::run(s);
    EXPECT_EQ(r.out1, proxyunknown(1) + "de");
    EXPECT_EQ(r.out7, proxyunknown(2) + "Gabc");
    const std::regex line("farvik: 3 bytes 0>7, 2 bytes 6>1, [0-9]+\\.[0-9]{3} s, status 0\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << harness::show(r.err);
}

// --- A header that cannot be written fails as a greeting does. ---

const std::string badfd = texts::report("doit", "write() error", EBADF);

struct failcase {
    const char* name;
    harness::setup s;
    int code;
    std::string err;
    std::string out1;
    std::string out7;
};

class Unwritable : public ::testing::TestWithParam<failcase> {};

TEST_P(Unwritable, EndsTheRunBeforeAnythingElse)
{
    const failcase& fc = GetParam();
    const harness::result r = harness::run(fc.s, "abc", "de");
    EXPECT_TRUE(ended(r, fc.code, fc.err));
    EXPECT_EQ(r.out1, fc.out1) << harness::show(r.out1);
    EXPECT_EQ(r.out7, fc.out7) << harness::show(r.out7);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Unwritable,
    ::testing::Values(
        // -P's fails first: no -p header, no greeting, no swallow awaited
        failcase{"ToOneClosed",
                 {.args = {"-qq", "-P", "1", "-p", "1", "-m", "G7", "-s", "x"}, .fd1 = wire::closed}, 4, badfd, "", ""},
        // -p's after -P's and before the greetings
        failcase{"ToSevenClosed", {.args = {"-qq", "-P", "2", "-p", "2", "-M", "G1"}, .fd7 = wire::closed}, 4, badfd,
                 proxyunknown(2), ""},
        // the trace lines are those of a failed greeting
        failcase{"ToSevenClosedTraced", {.args = {"-p", "1"}, .fd7 = wire::closed}, 4, badfd, texts::selloop(), ""}),
    rows::named{});

// The header's write is bounded by -t: 1 is a pipe already full.
TEST(Unwritable, FullOutputTimesOut)
{
    int full[2];
    ASSERT_EQ(pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(65536, 'x');
    while (write(full[1], block.data(), block.size()) > 0) {
    }
    fcntl(full[1], F_SETFL, 0);
    int theirs[4];
    int mine[4];
    makepipe(true, mine[0], theirs[0]);
    makepipe(true, mine[2], theirs[2]);
    makepipe(false, mine[3], theirs[3]);
    theirs[1] = full[1];
    mine[1] = -1;
    harness::child c = launch({"-qq", "-t", "0.3", "-P", "1", "-M", "G1"}, theirs, mine);
    const harness::result r = harness::finish(c);
    EXPECT_TRUE(ended(r, 11, texts::timedout("0.3", "write 1")));
    close(full[0]);
}

} // namespace
