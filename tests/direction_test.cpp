// One direction of the relay, in process, over socket pairs whose send
// buffer is tiny: a piece the output cannot take whole waits, the input is
// left alone while it does, and the end of the input is seen only once the
// rest is out. A pass also ends after its share when the input never runs
// dry.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/bytes.h"
#include "harness/io.h"
#include "relay/trace.h"
#include "relay/xfer.h"

namespace {

// in[1] feeds the direction's input in[0]; out[0] is its output, read at
// out[1]. Both of the direction's ends are non-blocking, as the relay makes
// them.
struct pairs {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    pairs(int sndbuf)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
        if (sndbuf > 0) {
            setsockopt(out[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            setsockopt(out[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
        }
        for (const int fd : {in[0], out[0]})
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~pairs()
    {
        for (const int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
    }
    pairs(const pairs&) = delete;
    pairs& operator=(const pairs&) = delete;
};

struct traced {
    idleclock clock = startclock(0);
    traced() { tracestart(false, -1, clock); }
};

TEST(Direction, APieceWaitsForRoomAndTheEndComesAfterIt)
{
    pairs p(4096);
    traced tr;
    static char buf[512];
    direction d = newdirection(p.in[0], examine(p.out[0]), buf, sizeof buf);
    const std::string data = harness::randombytes(1 << 20, 7);

    // Far more than the output holds: a piece ends up waiting.
    ASSERT_TRUE(harness::send(p.in[1], data.substr(0, 200000)));
    ASSERT_EQ(xfer(d).code, RC_OK);
    ASSERT_EQ(d.state, phase::waiting);
    ASSERT_GT(d.waiting, 0U);
    ASSERT_LE(d.off + d.waiting, sizeof buf);

    // While it waits, a pass that finds no room reads nothing more.
    char probe = 0;
    const ssize_t before = recv(p.in[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    ASSERT_EQ(xfer(d).code, RC_OK);
    EXPECT_EQ(d.state, phase::waiting);
    EXPECT_EQ(recv(p.in[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT), before);

    // Drain the output while passes run; then end the input. Every byte
    // arrives once, in order, and the end only after the last of them.
    shutdown(p.in[1], SHUT_WR);
    std::string got;
    rcode r = RC_OK;
    for (int i = 0; i < 100000 && r == RC_OK; ++i) {
        r = xfer(d).code;
        got += harness::readall(p.out[1], 1);
    }
    EXPECT_EQ(r, RC_EOF);
    EXPECT_EQ(d.state, phase::reading) << "ended only by the caller";
    EXPECT_EQ(d.waiting, 0U);
    got += harness::readall(p.out[1], 1);
    EXPECT_TRUE(got == data.substr(0, 200000)) << got.size() << " bytes arrived";
}

TEST(Direction, APassEndsAfterItsShareOfAnInputThatNeverRunsDry)
{
    pairs p(0);
    traced tr;
    static char buf[512];
    direction d = newdirection(p.in[0], examine(p.out[0]), buf, sizeof buf);
    int big = 1 << 20;
    setsockopt(p.in[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(p.out[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ASSERT_TRUE(harness::send(p.in[1], std::string(3 * passbytes, 'x')));

    ASSERT_EQ(xfer(d).code, RC_OK);
    EXPECT_EQ(d.state, phase::reading);
    const std::string first = harness::readall(p.out[1], 50);
    EXPECT_EQ(first.size(), passbytes) << "one pass, one share";
    char probe = 0;
    EXPECT_EQ(recv(p.in[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT), 1) << "the rest is left for later passes";
}

} // namespace
