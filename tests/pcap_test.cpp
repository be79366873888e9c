// The pcap capture of -w: each file read back record by record by the plain
// reader of pcapmodel.h (header, link type, checksums) and walked as one TCP
// conversation (its addresses, the handshake, sequence and acknowledgement
// numbers, FINs, a reset); both directions rebuilt from its segments and
// compared with what was relayed; spliced directions, whose bytes the pcap
// takes from a tap, and those that copy once the tap fails; the file's
// mode and truncation. A file that cannot be opened or written is in the
// capture suite's rows, which run for -d and -w alike.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "faultenv.h"
#include "filesdir.h"
#include "harness.h"
#include "harness/outcome.h"
#include "hexmodel.h"
#include "pcapmodel.h"
#include "rows.h"
#include "texts.h"

using harness::wire;
using pcapmodel::packet;

namespace {

// An end of the conversation: its address's bytes and its port.
struct endpoint {
    std::string addr;
    std::uint32_t port;
};

const endpoint standinlocal{std::string("\x7f\0\0\x01", 4), 1};
const endpoint standinpeer{std::string("\x7f\0\0\x02", 4), 2};

endpoint named(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        return {std::string(reinterpret_cast<const char*>(&in->sin_addr), 4), ntohs(in->sin_port)};
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    return {std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16), ntohs(in6->sin6_port)};
}

// farvik's ends, seen from our end of its 6: its local address is our
// peer's, its peer is us.
void ends(int ours, endpoint& local, endpoint& peer)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getpeername(ours, reinterpret_cast<sockaddr*>(&a), &len), 0);
    local = named(a);
    len = sizeof a;
    ASSERT_EQ(getsockname(ours, reinterpret_cast<sockaddr*>(&a), &len), 0);
    peer = named(a);
}

// What a walk through the conversation found.
struct conversation {
    std::string fromlocal;  // the payloads, in order
    std::string frompeer;
    std::vector<std::size_t> localsizes;  // each data segment's payload
    std::vector<std::size_t> peersizes;
    bool localfin = false;
    bool peerfin = false;
    bool reset = false;
    std::vector<std::string> order;  // "L" / "P" data, "LF" / "PF" FIN, "R" reset
};

// Walks `ps` as one TCP conversation between `local` and `peer`: every
// packet between the two; the handshake first, SYN from the end with the
// higher port; each end's sequence numbers running on over its payload,
// SYN and FIN; each ACK acknowledging all the other end has sent; data as
// PSH ACK of at most 65495 bytes; each FIN answered by a bare ACK at once;
// an RST from the peer last; times never going back.
conversation walk(const std::vector<packet>& ps, const endpoint& local, const endpoint& peer)
{
    conversation c;
    EXPECT_GE(ps.size(), 3U) << "no handshake";
    if (ps.size() < 3)
        return c;
    std::uint32_t next[2] = {};  // 0: local, 1: peer
    auto from = [&](const packet& p) {
        const bool l = p.src == local.addr && p.sport == local.port;
        EXPECT_TRUE(l || (p.src == peer.addr && p.sport == peer.port)) << "a packet from neither end";
        const endpoint& to = l ? peer : local;
        EXPECT_TRUE(p.dst == to.addr && p.dport == to.port) << "a packet to neither end";
        return l ? 0 : 1;
    };
    const int opener = local.port > peer.port ? 0 : 1;
    EXPECT_EQ(from(ps[0]), opener) << "SYN from the end with the higher port";
    EXPECT_EQ(ps[0].flags, pcapmodel::syn);
    EXPECT_EQ(from(ps[1]), 1 - opener);
    EXPECT_EQ(ps[1].flags, pcapmodel::syn | pcapmodel::ack);
    EXPECT_EQ(ps[1].ack, ps[0].seq + 1);
    EXPECT_EQ(from(ps[2]), opener);
    EXPECT_EQ(ps[2].flags, pcapmodel::ack);
    EXPECT_EQ(ps[2].seq, ps[0].seq + 1);
    EXPECT_EQ(ps[2].ack, ps[1].seq + 1);
    next[opener] = ps[0].seq + 1;
    next[1 - opener] = ps[1].seq + 1;
    std::uint64_t lastus = 0;
    for (std::size_t k = 0; k < ps.size(); ++k) {
        const packet& p = ps[k];
        const std::uint64_t us = std::uint64_t{p.sec} * 1000000 + p.usec;
        EXPECT_GE(us, lastus) << "packet " << k << " goes back in time";
        lastus = us;
        if (k < 3)
            continue;
        const int s = from(p);
        EXPECT_TRUE(c.reset == false) << "packet " << k << " after the reset";
        EXPECT_EQ(p.seq, next[s]) << "packet " << k << ": sequence number";
        EXPECT_EQ(p.ack, next[1 - s]) << "packet " << k << ": acknowledges all the other end sent";
        EXPECT_TRUE(p.options.empty());
        if (!p.payload.empty()) {
            EXPECT_EQ(p.flags, pcapmodel::psh | pcapmodel::ack) << "packet " << k;
            EXPECT_LE(p.payload.size(), 65495U);
            EXPECT_FALSE(s == 0 ? c.localfin : c.peerfin) << "data after the FIN, packet " << k;
            (s == 0 ? c.fromlocal : c.frompeer) += p.payload;
            (s == 0 ? c.localsizes : c.peersizes).push_back(p.payload.size());
            c.order.push_back(s == 0 ? "L" : "P");
            next[s] += static_cast<std::uint32_t>(p.payload.size());
        } else if (p.flags == (pcapmodel::fin | pcapmodel::ack)) {
            EXPECT_FALSE(s == 0 ? c.localfin : c.peerfin) << "a second FIN, packet " << k;
            (s == 0 ? c.localfin : c.peerfin) = true;
            c.order.push_back(s == 0 ? "LF" : "PF");
            next[s] += 1;
            EXPECT_LT(k + 1, ps.size()) << "the FIN is not answered";
            if (k + 1 < ps.size()) {
                EXPECT_EQ(ps[k + 1].flags, pcapmodel::ack) << "the FIN's answer";
                EXPECT_EQ(ps[k + 1].payload, "");
                EXPECT_EQ(from(ps[k + 1]), 1 - s);
            }
        } else if (p.flags == (pcapmodel::rst | pcapmodel::ack)) {
            EXPECT_EQ(s, 1) << "a reset from local";
            c.reset = true;
            c.order.push_back("R");
        } else {
            EXPECT_EQ(p.flags, pcapmodel::ack) << "packet " << k << ": no payload, no FIN, no RST";
            EXPECT_TRUE(k > 0 && ps[k - 1].flags == (pcapmodel::fin | pcapmodel::ack))
                << "packet " << k << ": a bare ACK answers a FIN alone";
        }
    }
    return c;
}

conversation walkfile(const std::string& path, const endpoint& local, const endpoint& peer)
{
    return walk(pcapmodel::parsefile(slurp(path)), local, peer);
}

struct Pcap : FilesDir {};

// The run ended well with both directions relayed whole, and the file
// tells them as one conversation between `local` and `peer`, both FINs and
// no reset. Returns that conversation.
conversation expectwhole(const harness::result& r, const std::string& path, const std::string& in0,
                         const std::string& in6, const endpoint& local, const endpoint& peer)
{
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_TRUE(r.out7 == in0) << "bytes from 0 to 7 differ";
    EXPECT_TRUE(r.out1 == in6) << "bytes from 6 to 1 differ";
    const conversation cv = walkfile(path, local, peer);
    EXPECT_TRUE(cv.fromlocal == in0) << "local's segments differ from what was written to 7";
    EXPECT_TRUE(cv.frompeer == in6) << "the peer's segments differ from what was read from 6";
    EXPECT_TRUE(cv.localfin);
    EXPECT_TRUE(cv.peerfin);
    EXPECT_FALSE(cv.reset);
    return cv;
}

struct wiringrow {
    const char* name;
    wire fd6;
    wire fd7;
    const char* piece;
    std::size_t bytes0;
    std::size_t bytes6;
    bool large;  // pieces above a segment's payload: some segments are full
};

using rows::PrintTo;

class Wirings : public Pcap, public ::testing::WithParamInterface<wiringrow> {};

// Random bytes both ways in random pieces: the conversation between 6's
// ends (or the stand-ins), every byte in its direction once, in order, both
// FINs.
TEST_P(Wirings, BothDirectionsRebuilt)
{
    const wiringrow& row = GetParam();
    const std::string path = file("cap");
    const std::string in0 = harness::randombytes(row.bytes0, 41);
    const std::string in6 = harness::randombytes(row.bytes6, 42);
    harness::setup s{.args = {"-qq", "-b", row.piece, "-w", path}, .fd6 = row.fd6, .fd7 = row.fd7};
    harness::child c = harness::start(s);
    endpoint local = standinlocal;
    endpoint peer = standinpeer;
    if (row.fd6 == wire::tcp || row.fd6 == wire::tcp6)
        ends(c.to6, local, peer);
    const harness::traffic t = row.large ? harness::traffic{} : harness::uneven(43, 3000, 50, 2500, 20);
    const harness::result r = harness::collect(c, in0, in6, t, {}, 30000);
    const conversation cv = expectwhole(r, path, in0, in6, local, peer);
    if (row.large) {
        std::size_t full = 0;
        for (const auto* sizes : {&cv.localsizes, &cv.peersizes})
            for (const std::size_t n : *sizes)
                full += n == 65495 ? 1 : 0;
        EXPECT_GT(full, 0U) << "no piece was written in several segments";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Wirings,
    ::testing::Values(wiringrow{"Pipes", wire::pipe, wire::pipe, "1000", 200000, 150000, false},
                      wiringrow{"Tcp", wire::tcp, wire::shared, "1000", 200000, 150000, false},
                      wiringrow{"Tcp6", wire::tcp6, wire::shared, "1000", 150000, 200000, false},
                      wiringrow{"TwoTcpConnections", wire::tcp, wire::tcp, "1000", 100000, 100000, false},
                      wiringrow{"PipesPiece64k", wire::pipe, wire::pipe, "65536", 1 << 21, 1 << 21, true},
                      wiringrow{"TcpPiece1m", wire::tcp, wire::shared, "1048576", 3 << 20, 3 << 20, true}),
    rows::named{});

// Large pieces splice, and the pcap takes each one from the direction's tap.
// Wherever the tap cannot give a piece back whole (a tee that fails or
// copies part, a tap that would hold less than the pipe, one that cannot
// open), or the kernel stops splicing in the middle of a piece, the
// direction copies from then on; a give of part of a piece is a segment of
// its own. The file tells the same conversation every time. farvik opens
// the pipe, then the tap, of the direction to 7 first.
struct taprow {
    const char* name;
    const char* piece;
    const char* rules;
    bool copies0;  // 0 -> 7 reads and writes in the end
    bool copies6;  // 6 -> 1 reads and writes in the end
};

using rows::PrintTo;

class Taps : public Pcap, public ::testing::WithParamInterface<taprow> {};

// Reads of `fd` that were no splice into farvik's own pipe.
std::uint64_t plainreads(const fault::counts& n, int fd)
{
    return fault::get(n, fault::c_read, fd) - fault::get(n, fault::c_splice, fd);
}

TEST_P(Taps, TheConversationIsWhole)
{
#ifndef __linux__
    GTEST_SKIP() << "splice and tee are Linux's own";
#endif
    const taprow& row = GetParam();
    const std::string path = file("cap");
    const std::string in0 = harness::randombytes(3 << 20, 45);
    const std::string in6 = harness::randombytes(2 << 20, 46);
    fault::countsfile counts;
    harness::setup s{.args = {"-qq", "-b", row.piece, "-w", path}, .env = fault::env(row.rules, counts)};
    harness::child c = harness::start(s);
    const harness::result r = harness::collect(c, in0, in6, harness::traffic{}, {}, 30000);
    expectwhole(r, path, in0, in6, standinlocal, standinpeer);

    fault::counts n{};
    ASSERT_TRUE(fault::read(counts, n)) << "the fault layer did not run";
    EXPECT_GT(fault::get(n, fault::c_splice, 0) + fault::get(n, fault::c_splice, 6), 0U) << "nothing spliced";
    EXPECT_EQ(plainreads(n, 0) > 0, row.copies0) << "how 0 -> 7 ended up moving its bytes";
    EXPECT_EQ(plainreads(n, 6) > 0, row.copies6) << "how 6 -> 1 ended up moving its bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Taps,
    ::testing::Values(taprow{"BothSplice", "65536", "", false, false},
                      taprow{"BothSpliceAt1m", "1048576", "", false, false},
                      taprow{"EveryTeeAfterTheFirstFails", "65536", "tee#2+=e12", true, true},
                      taprow{"EveryTeeAfterTheFirstCopiesPart", "65536", "tee#2+=max1000", true, true},
                      taprow{"NoTapToSeven", "65536", "pipe2#2=e24", true, false},
                      taprow{"NoTapToOne", "65536", "pipe2#4=e24", false, true},
                      taprow{"TapToSevenSmallerThanItsPipe", "1048576", "setpipe#2=e1", true, false},
                      taprow{"SevenTakesPartsOfPieces", "65536", "splice@7#1+=max1000", false, false},
                      taprow{"SevenRefusedMidRun", "65536", "splice@7#3=e22", true, false},
                      taprow{"OneRefusedMidRun", "65536", "splice@1#3=e22", false, true}),
    rows::named{});

// A pipe read whole in a piece of 64 KiB: two segments, the first full.
TEST_F(Pcap, APieceAboveASegmentIsSplit)
{
    const std::string path = file("cap");
    const std::string in6 = harness::randombytes(65536, 44);
    harness::setup s{.args = {"-E", "-b", "65536", "-w", path}, .preload6 = in6, .ended0 = true, .ended6 = true};
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_NE(r.err.find(texts::read(65536)), std::string::npos) << "not read whole: " << r.err;
    const conversation cv = walkfile(path, standinlocal, standinpeer);
    EXPECT_EQ(cv.peersizes, (std::vector<std::size_t>{65495, 41}));
    EXPECT_TRUE(cv.frompeer == in6);
}

// -m is a segment of its own from local, ahead of the relay; what -s takes
// is the peer's; -M and -S stay on 0/1 and are not in the file.
TEST_F(Pcap, GreetingAndSwallowedBytesAreOnTheConnection)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-M", "hello one", "-m", "hello seven", "-S", "zero:", "-s", "six:", "-w", path},
                     .preload0 = "zero:ABC",
                     .preload6 = "six:xyz",
                     .ended0 = true,
                     .ended6 = true};
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out7, "hello sevenABC");
    EXPECT_EQ(r.out1, "hello onexyz");
    const conversation cv = walkfile(path, standinlocal, standinpeer);
    EXPECT_EQ(cv.fromlocal, "hello sevenABC");
    EXPECT_EQ(cv.frompeer, "six:xyz");
    ASSERT_FALSE(cv.localsizes.empty());
    EXPECT_EQ(cv.localsizes[0], 11U) << "the greeting is a segment of its own";
    ASSERT_GE(cv.order.size(), 2U);
    EXPECT_EQ(cv.order[0], "L") << "the greeting comes first";
    EXPECT_EQ(cv.order[1], "P") << "then the swallowed bytes";
}

// -d and -w together: each file holds its own account of the same bytes.
TEST_F(Pcap, WithTheHexCapture)
{
    const std::string pcap = file("pcap");
    const std::string hex = file("hex");
    harness::setup s{.args = {"-qq", "-d", hex, "-w", pcap}, .preload0 = "from zero", .preload6 = "from six",
                     .ended0 = true, .ended6 = true};
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 0, ""));
    const conversation cv = walkfile(pcap, standinlocal, standinpeer);
    EXPECT_EQ(cv.fromlocal, "from zero");
    EXPECT_EQ(cv.frompeer, "from six");
    const std::string capture = slurp(hex);
    EXPECT_NE(capture.find(" 0>7 9\n" + hexmodel::lines("from zero", 0)), std::string::npos) << capture;
    EXPECT_NE(capture.find(" 6>1 8\n" + hexmodel::lines("from six", 0)), std::string::npos) << capture;
}

// A reset of 6 after some bytes: the peer's RST ends the conversation, and
// local sends no FIN after it.
TEST_F(Pcap, AResetOfSixIsTheLastPacket)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-w", path}, .fd6 = wire::tcp, .fd7 = wire::shared};
    harness::child c = harness::start(s);
    endpoint local{};
    endpoint peer{};
    ends(c.to6, local, peer);
    ASSERT_TRUE(harness::send(c.to0, "to seven"));
    EXPECT_EQ(harness::readn(c.from7, 8), "to seven");
    ASSERT_TRUE(harness::send(c.to6, "to one"));
    EXPECT_EQ(harness::readn(c.from1, 6), "to one");
    harness::reset(c, c.to6);
    EXPECT_TRUE(ended(harness::finish(c), 3, texts::report("doit", "read() error", ECONNRESET)));
    const conversation cv = walkfile(path, local, peer);
    EXPECT_EQ(cv.fromlocal, "to seven");
    EXPECT_EQ(cv.frompeer, "to one");
    EXPECT_EQ(cv.order, (std::vector<std::string>{"L", "P", "R"}));
}

// The -p header is on 6/7's connection: local's first segment, after the
// handshake and before the greeting of -m.
TEST_F(Pcap, TheProxyHeaderIsLocalsFirstSegment)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-p", "1", "-m", "hello", "-w", path}, .preload0 = "abc",
                     .ended0 = true, .ended6 = true};
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 0, ""));
    ASSERT_EQ(r.out7.rfind("PROXY ", 0), 0U) << r.out7;
    ASSERT_GT(r.out7.size(), 8U);
    EXPECT_EQ(r.out7.substr(r.out7.size() - 8), "helloabc");
    const conversation cv = walkfile(path, standinlocal, standinpeer);
    EXPECT_TRUE(cv.fromlocal == r.out7);
    ASSERT_GE(cv.localsizes.size(), 2U);
    EXPECT_EQ(cv.localsizes[0], r.out7.size() - 8) << "the header is a segment of its own";
    EXPECT_EQ(cv.localsizes[1], 5U) << "then the greeting";
}

// A new file is made 0600; an existing one keeps its mode; each run's file
// holds that run's conversation alone.
TEST_F(Pcap, NewFileIs0600AndEachRunTruncates)
{
    const std::string fresh = file("fresh");
    const std::string old = file("old");
    const int fd = open(old.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "not a pcap file, longer than the second run's\n", 46), 46);
    close(fd);
    for (const std::string& text : {harness::randombytes(5000, 48), std::string("second")}) {
        for (const std::string& path : {fresh, old}) {
            SCOPED_TRACE(path);
            harness::setup s{.args = {"-qq", "-w", path}, .preload0 = text, .ended0 = true, .ended6 = true};
            EXPECT_TRUE(ended(harness::run(s), 0, ""));
            const conversation cv = walkfile(path, standinlocal, standinpeer);
            EXPECT_TRUE(cv.fromlocal == text);
            EXPECT_EQ(cv.frompeer, "");
        }
    }
    struct stat st{};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
}

} // namespace
