// The PROXY header in process, about real descriptors: TCP over IPv4
// between distinct addresses, IPv6, an IPv4 client of a dual-stack listener,
// and every kind of descriptor that is no connected TCP socket; and the
// formatter's room at its longest.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness/bytes.h"
#include "relay/proxyhdr.h"
#include "rows.h"
#include "tcpends.h"
#include "texts.h"

namespace {

using rows::PrintTo;

constexpr char guard = '\x55';

// What proxyheader writes about fd, checked to stay within its room and
// within the length it returns.
std::string headerof(int version, int fd)
{
    std::string buf(proxyroom + 32, guard);
    const std::size_t n = proxyheader(version, buf.data(), fd);
    EXPECT_LE(n, proxyroom);
    EXPECT_EQ(buf.substr(n), std::string(buf.size() - n, guard)) << "written past the header";
    return buf.substr(0, n);
}

struct tcpcase {
    const char* name;
    const char* from;  // the client's address
    const char* to;    // the listener's
    bool dualstack;    // the listener is IPv6 and takes IPv4 too
    const char* src;   // the client as the accepted end's header names it
    const char* dst;   // the listener's address as it names it
};

class Connected : public ::testing::TestWithParam<tcpcase> {};

// farvik's end is the accepted one: the client is the source. From the
// client's end the same connection runs the other way.
TEST_P(Connected, NamesPeerAsSourceAndOwnAddressAsDestination)
{
    const tcpcase& tc = GetParam();
    if ((std::strchr(tc.from, ':') != nullptr || tc.dualstack) && !tcpends::hasipv6())
        GTEST_SKIP() << "no IPv6 loopback on this host";
    tcpends::link l;
    tcpends::connect(l, tc.from, tc.to, tc.dualstack);
    const tcpends::ends server = tcpends::seen(l.server);
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        const std::string want = tcpends::header(version, tc.src, tc.dst, server.peerport, server.selfport);
        EXPECT_EQ(headerof(version, l.server), want) << harness::show(headerof(version, l.server));
        const std::string back = tcpends::header(version, tc.dst, tc.src, server.selfport, server.peerport);
        EXPECT_EQ(headerof(version, l.client), back) << harness::show(headerof(version, l.client));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, Connected,
    ::testing::Values(tcpcase{"IPv4", "127.0.0.2", "127.0.0.3", false, "127.0.0.2", "127.0.0.3"},
                      tcpcase{"IPv6", "::1", "::1", false, "::1", "::1"},
                      // An IPv4 client of a dual-stack listener: TCP4, not ::ffff:a.b.c.d.
                      tcpcase{"IPv4ClientOfDualStack", "127.0.0.2", "127.0.0.3", true, "127.0.0.2", "127.0.0.3"},
                      tcpcase{"IPv6ClientOfDualStack", "::1", "::1", true, "::1", "::1"}),
    rows::named{});

// Descriptors no header can name a client for. Each maker returns the
// descriptor to look at and leaves what keeps it alive in `keep`.
struct othercase {
    const char* name;
    int (*make)(int keep[2]);
};

int pipereader(int keep[2])
{
    if (pipe(keep) == -1)
        return -1;
    return keep[0];
}

int pipewriter(int keep[2])
{
    if (pipe(keep) == -1)
        return -1;
    return keep[1];
}

int unixpair(int keep[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, keep) == -1)
        return -1;
    return keep[0];
}

// A UNIX stream socket accepted from a listener on a path, as a local
// proxy hands one over.
int unixaccepted(int keep[2])
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/farvik-proxyhdr-%d", static_cast<int>(getpid()));
    unlink(a.sun_path);
    const int lst = socket(AF_UNIX, SOCK_STREAM, 0);
    if (lst == -1 || bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || listen(lst, 1) == -1)
        return -1;
    keep[0] = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(keep[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == -1)
        return -1;
    keep[1] = accept(lst, nullptr, nullptr);
    close(lst);
    unlink(a.sun_path);
    return keep[1];
}

// TCP, but connected to nobody: nothing to name.
int tcpunconnected(int keep[2])
{
    keep[0] = socket(AF_INET, SOCK_STREAM, 0);
    return keep[0];
}

int tcplistener(int keep[2])
{
    keep[0] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage a = tcpends::address("127.0.0.3");
    if (bind(keep[0], reinterpret_cast<sockaddr*>(&a), tcpends::size(a)) == -1 || listen(keep[0], 1) == -1)
        return -1;
    return keep[0];
}

// Connected, with addresses at both ends, but no TCP.
int udpconnected(int keep[2])
{
    keep[0] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage a = tcpends::address("127.0.0.3", 9);
    if (connect(keep[0], reinterpret_cast<sockaddr*>(&a), tcpends::size(a)) == -1)
        return -1;
    return keep[0];
}

int devnull(int keep[2])
{
    keep[0] = open("/dev/null", O_RDWR);
    return keep[0];
}

int closed(int[2]) { return 999; }

class NotConnectedTcp : public ::testing::TestWithParam<othercase> {};

TEST_P(NotConnectedTcp, UnknownOrLocal)
{
    int keep[2] = {-1, -1};
    const int fd = GetParam().make(keep);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    EXPECT_EQ(headerof(1, fd), "PROXY UNKNOWN\r\n");
    EXPECT_EQ(headerof(2, fd), texts::proxyunknown(2)) << harness::show(headerof(2, fd));
    for (const int k : keep)
        if (k != -1)
            close(k);
}

INSTANTIATE_TEST_SUITE_P(Others, NotConnectedTcp,
                         ::testing::Values(othercase{"PipeReader", pipereader}, othercase{"PipeWriter", pipewriter},
                                           othercase{"SocketPair", unixpair},
                                           othercase{"UnixSocketAccepted", unixaccepted},
                                           othercase{"TcpUnconnected", tcpunconnected},
                                           othercase{"TcpListener", tcplistener},
                                           othercase{"UdpConnected", udpconnected}, othercase{"DevNull", devnull},
                                           othercase{"Closed", closed}),
                         rows::named{});

// The formatter alone, on addresses no loopback connection has.
struct formatcase {
    const char* name;
    const char* src;
    std::uint16_t sport;
    const char* dst;
    std::uint16_t dport;
    std::string v1;  // empty: the one the protocol's description gives
};

class Format : public ::testing::TestWithParam<formatcase> {};

TEST_P(Format, WithinItsRoom)
{
    const formatcase& fc = GetParam();
    const sockaddr_storage s = tcpends::address(fc.src, fc.sport);
    const sockaddr_storage d = tcpends::address(fc.dst, fc.dport);
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        std::string buf(proxyroom + 32, guard);
        const std::size_t n = proxyformat(version, &s, &d, buf.data());
        ASSERT_LE(n, proxyroom);
        EXPECT_EQ(buf.substr(n), std::string(buf.size() - n, guard)) << "written past the header";
        const std::string want = version == 1 && !fc.v1.empty()
            ? fc.v1
            : tcpends::header(version, fc.src, fc.dst, fc.sport, fc.dport);
        EXPECT_EQ(buf.substr(0, n), want) << harness::show(buf.substr(0, n));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Format,
    ::testing::Values(
        // the longest header there is: 104 bytes
        formatcase{"Longest", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
                   "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65534,
                   "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                   "65535 65534\r\n"},
        // ports without leading zeros, addresses as inet_ntop shortens them
        formatcase{"ShortPorts", "10.0.0.1", 7, "192.168.200.255", 80, "PROXY TCP4 10.0.0.1 192.168.200.255 7 80\r\n"},
        formatcase{"ShortenedIPv6", "2001:db8:0:0:0:0:0:1", 443, "fe80::0:2", 1024,
                   "PROXY TCP6 2001:db8::1 fe80::2 443 1024\r\n"}),
    rows::named{});

TEST(Format, MappedAddressesAsIPv4OnlyWhenBothEndsAreMapped)
{
    const sockaddr_storage m1 = tcpends::address("::ffff:192.0.2.1", 1000);
    const sockaddr_storage m2 = tcpends::address("::ffff:192.0.2.2", 2000);
    const sockaddr_storage six = tcpends::address("2001:db8::2", 2000);
    char buf[proxyroom];
    std::size_t n = proxyformat(1, &m1, &m2, buf);
    EXPECT_EQ(std::string(buf, n), "PROXY TCP4 192.0.2.1 192.0.2.2 1000 2000\r\n");
    n = proxyformat(2, &m1, &m2, buf);
    EXPECT_EQ(std::string(buf, n), tcpends::v2("192.0.2.1", "192.0.2.2", 1000, 2000));
    // One IPv4 end and one IPv6 end cannot both be written as IPv4.
    n = proxyformat(1, &m1, &six, buf);
    EXPECT_EQ(std::string(buf, n), "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 1000 2000\r\n");
}

TEST(Format, MixedOrMissingAddressesAreUnknown)
{
    const sockaddr_storage four = tcpends::address("192.0.2.1", 1);
    const sockaddr_storage six = tcpends::address("2001:db8::2", 2);
    sockaddr_storage unixsa{};
    unixsa.ss_family = AF_UNIX;
    char buf[proxyroom];
    for (const int version : {1, 2}) {
        const std::string want = texts::proxyunknown(version);
        EXPECT_EQ(std::string(buf, proxyformat(version, &four, &six, buf)), want);
        EXPECT_EQ(std::string(buf, proxyformat(version, &unixsa, &unixsa, buf)), want);
        EXPECT_EQ(std::string(buf, proxyformat(version, nullptr, &six, buf)), want);
    }
}

} // namespace
