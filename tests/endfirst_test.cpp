// -e: the first input's end ends the run, once what waits of the other
// direction is written; without -e both inputs are awaited.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "sides.h"
#include "texts.h"

using harness::wire;
using sides::side;

namespace {

using rows::PrintTo;

// --- -e: the first input's end ends the run. ---

using endparam = std::tuple<side, bool, wire>;  // the input that ends first, -e, the channels

class FirstEnd : public ::testing::TestWithParam<endparam> {};

TEST_P(FirstEnd, EndsTheRunOnlyWithE)
{
    const auto& [sd, endfirst, w] = GetParam();
    harness::setup s;
    s.args = {"-qq"};
    if (endfirst)
        s.args.emplace_back("-e");
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = w;
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.*sd.otherin, "ping"));
    ASSERT_EQ(harness::readn(c.*sd.otherout, 4), "ping");

    ASSERT_TRUE(harness::send(c.*sd.in, "last"));
    harness::endinput(c, c.*sd.in);
    bool eof = false;
    EXPECT_EQ(harness::readall(c.*sd.out, 5000, &eof), "last");
    EXPECT_TRUE(eof) << "the end did not reach " << sd.outfd;

    if (endfirst) {
        // The other input is still open and never read to its end.
        EXPECT_TRUE(ended(harness::finish(c, 3000), 0, ""));
        EXPECT_EQ(harness::readall(c.*sd.otherout, 2000, &eof), "");
        EXPECT_TRUE(eof);
    } else {
        EXPECT_TRUE(harness::quiet(c.*sd.otherout, 300));
        EXPECT_TRUE(harness::running(c)) << "ended with the other input still open";
        ASSERT_TRUE(harness::send(c.*sd.otherin, "more"));
        EXPECT_EQ(harness::readn(c.*sd.otherout, 4), "more");
        harness::endinput(c, c.*sd.otherin);
        EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    }
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(Directions, FirstEnd,
                         ::testing::Combine(::testing::Values(sides::zero, sides::six), ::testing::Bool(),
                                            ::testing::Values(wire::socketpair, wire::pipe)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "Ends" +
                                    (std::get<1>(info.param) ? "WithE" : "WithoutE") +
                                    harness::name(std::get<2>(info.param));
                         });

// The other direction has a piece waiting for room when the first input
// ends: with -e that piece is written out whole, and nothing more is read.
struct lastcase {
    const char* name;
    const side* sd;  // the direction that waits; the other one ends
    bool limited;    // under -t, with nobody reading: the wait times out
    const char* piece = nullptr;  // -b; a large one splices on Linux, and the piece waits in a pipe
};

class LastPiece : public ::testing::TestWithParam<lastcase> {};

TEST_P(LastPiece, WrittenWholeAndNothingMoreRead)
{
    const lastcase& lc = GetParam();
    const side& sd = *lc.sd;
    harness::setup s;
    s.args = {"-qq", "-e"};
    if (lc.limited) {
        s.args.insert(s.args.end(), {"-t", "0.5"});
    }
    if (lc.piece != nullptr) {
        s.args.insert(s.args.end(), {"-b", lc.piece});
    }
    s.*sd.inwire = wire::pipe;
    s.*sd.outwire = s.*sd.otherinwire = s.*sd.otheroutwire = wire::socketpair;
    s.sockbuf = 4096;
    s.keepinputs = s.keepoutputs = lc.limited;
    harness::child c = harness::start(s);
    const std::string data = harness::randombytes(65536, 73);
    ASSERT_TRUE(harness::send(c.*sd.in, data));
    // The output is full once farvik, having begun, stops taking from the
    // pipe; a slow start (valgrind) takes nothing for a while.
    int left = -1;
    for (int i = 0; i < 200; ++i) {
        const int now = harness::unread(c.*sd.in);
        if (now > 0 && now < static_cast<int>(data.size()) && now == left)
            break;
        left = now;
        usleep(50000);
    }
    ASSERT_GT(left, 0) << "the output never filled up";

    harness::endinput(c, c.*sd.otherin);
    bool eof = false;
    EXPECT_EQ(harness::readall(c.*sd.otherout, 5000, &eof), "");
    EXPECT_TRUE(eof) << "the end did not reach " << sides::other(sd).outfd;
    if (lc.limited) {
        harness::result r = harness::finish(c, 10000);
        EXPECT_TRUE(ended(r, 11, texts::timedout("0.5", "write " + std::to_string(sd.outfd))));
        for (const int copy : {c.copy0, c.copy1, c.copy6, c.copy7})
            EXPECT_FALSE(harness::nonblocking(copy)) << "copy " << copy;
        harness::release(c);
        return;
    }
    EXPECT_TRUE(harness::running(c)) << "exited with a piece still waiting";
    const std::string got = harness::readall(c.*sd.out, 10000);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    const int unread = harness::unread(c.*sd.in);
    EXPECT_EQ(unread, left) << "read on after the first input's end";
    EXPECT_TRUE(got == data.substr(0, data.size() - static_cast<std::size_t>(unread)))
        << got.size() << " bytes arrived, " << data.size() - static_cast<std::size_t>(unread) << " were read";
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(Directions, LastPiece,
                         ::testing::Values(lastcase{"OnSeven", &sides::zero, false},
                                           lastcase{"OnOne", &sides::six, false},
                                           lastcase{"OnSevenLimited", &sides::zero, true},
                                           lastcase{"OnOneLimited", &sides::six, true},
                                           lastcase{"OnSevenLargePieces", &sides::zero, false, "8192"},
                                           lastcase{"OnOneLargePiecesLimited", &sides::six, true, "8192"}),
                         rows::named{});

// --- -e over one TCP socket whose peer keeps sending. ---

// The peer at our end of one TCP socket: it sends without pause, as long as
// farvik takes its bytes, and reads what farvik sends slowly (`deaf`: not at
// all). When farvik ends with its bytes unread, the kernel resets the
// connection and drops what it had not sent yet: farvik must have waited
// until the peer acknowledged all it counts as written.
struct tcppeer {
    int fd;
    bool deaf;
    std::atomic<bool> stop{false};
    std::string got;
    std::thread sender;
    std::thread reader;

    tcppeer(int end, bool notreading) : fd(end), deaf(notreading)
    {
        sender = std::thread([this] {
            const std::string chunk(16384, 'p');
            while (!stop) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 50) == 1 && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == -1 &&
                    errno != EAGAIN && errno != EINTR)
                    return;
            }
        });
        if (deaf)
            return;
        reader = std::thread([this] {
            char buf[65536];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR))
                    return;
                if (n > 0)
                    got.append(buf, static_cast<std::size_t>(n));
                usleep(5000);
            }
        });
    }

    // Waits for the reader to see the end (a reset included), then stops.
    void finish()
    {
        if (reader.joinable())
            reader.join();
        stop = true;
        sender.join();
    }

    ~tcppeer()
    {
        stop = true;
        if (reader.joinable())
            reader.join();
        if (sender.joinable())
            sender.join();
    }
};

enum class peerend { reads, deaf, killed };  // slow reader; deaf under -t; deaf, and SIGTERM

struct ackcase {
    const char* name;
    const side* sd;                  // the direction whose input ends first, into the TCP output
    std::vector<std::string> extra;  // options besides -e and -r
    peerend how = peerend::reads;
};

class PeerKeepsSending : public ::testing::TestWithParam<ackcase> {};

TEST_P(PeerKeepsSending, WhatIsCountedAsWrittenArrives)
{
    const ackcase& ac = GetParam();
    const side& sd = *ac.sd;
    harness::setup s;
    s.args = {"-e", "-r"};
    s.args.insert(s.args.end(), ac.extra.begin(), ac.extra.end());
    // The output is the same TCP socket as the other input (7 as 6, 1 as 0).
    s.*sd.inwire = s.*sd.otheroutwire = wire::pipe;
    s.*sd.otherinwire = wire::tcp;
    s.*sd.outwire = wire::shared;
    harness::child c = harness::start(s);
    tcppeer peer(c.*sd.otherin, ac.how != peerend::reads);
    std::string other;
    std::thread drain([&] { other = harness::readall(c.*sd.otherout, 20000); });
    // With -E the trace lines come on 2 while farvik relays: read on.
    const std::string atend = "xfer: out of the loop, n = 0\n";
    std::string traced;
    std::thread lines;
    if (ac.how == peerend::killed)
        lines = std::thread([&] { traced = harness::readuntil(c.err, atend, 20000); });

    // Fits the kernel's buffers once they have grown: farvik reads it all
    // long before a slow peer has.
    const std::string data = harness::randombytes(2 << 20, 27);
    EXPECT_TRUE(harness::send(c.*sd.in, data, 10000));
    harness::endinput(c, c.*sd.in);
    if (ac.how == peerend::killed) {
        // The trace line of the input's end: the run is over, and farvik
        // waits for the peer until the signal ends it.
        lines.join();
        EXPECT_NE(traced.find(atend), std::string::npos) << traced.substr(0, 300);
        // The last pass of the other direction may follow; then farvik is
        // silent.
        bool eof = false;
        while (!eof && !harness::quiet(c.err, 300))
            harness::readall(c.err, 50, &eof);
        EXPECT_TRUE(harness::running(c)) << "farvik ended without waiting";
        kill(c.pid, SIGTERM);
        EXPECT_TRUE(harness::killedby(harness::wait(c), SIGTERM));
    } else if (ac.how == peerend::deaf) {
        const harness::result r = harness::finish(c, 10000);
        const std::regex want(texts::ackedout("0.5", std::to_string(sd.outfd)) + "farvik: " +
                              std::to_string(data.size()) + " bytes 0>7, [0-9]+ bytes 6>1, [0-9.]+ s, status 11\n");
        EXPECT_TRUE(harness::ended(r.st, 11));
        EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
    } else {
        const harness::result r = harness::finish(c, 15000);
        peer.finish();
        EXPECT_TRUE(harness::ended(r.st, 0)) << r.err;
        // -r counts what was written toward the peer; all of it arrived.
        std::smatch m;
        const std::regex counts("farvik: ([0-9]+) bytes 0>7, ([0-9]+) bytes 6>1, [0-9.]+ s, status 0\n");
        EXPECT_TRUE(std::regex_match(r.err, m, counts)) << r.err;
        if (!m.empty()) {
            EXPECT_EQ(m[sd.infd == 0 ? 1 : 2].str(), std::to_string(data.size()));
        }
        EXPECT_TRUE(peer.got == data) << peer.got.size() << " of " << data.size() << " bytes reached the peer";
    }
    drain.join();
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, PeerKeepsSending,
    ::testing::Values(ackcase{"OnSeven", &sides::zero, {"-qq"}}, ackcase{"OnOne", &sides::six, {"-qq"}},
                      ackcase{"OnSevenKept", &sides::zero, {"-qq", "-k"}},
                      ackcase{"OnSevenLargePieces", &sides::zero, {"-qq", "-b", "65536"}},
                      ackcase{"OnSevenLimited", &sides::zero, {"-qq", "-t", "0.5"}, peerend::deaf},
                      ackcase{"OnSevenSignal", &sides::zero, {"-E"}, peerend::killed}),
    rows::named{});

} // namespace
