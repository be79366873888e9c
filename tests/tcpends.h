#ifndef FARVIK_TESTS_TCPENDS_H
#define FARVIK_TESTS_TCPENDS_H

// Loopback TCP connections between chosen addresses (127.0.0.2 to
// 127.0.0.3, ::1, an IPv4 client of a dual-stack listener), and the
// addresses and ports their ends see, for the tests of the PROXY header.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpends {

[[noreturn]] inline void die(const char* what)
{
    std::fprintf(stderr, "tcpends: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// A numeric address and port as a socket address.
inline sockaddr_storage address(const char* text, std::uint16_t port = 0)
{
    sockaddr_storage sa{};
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
    } else {
        std::fprintf(stderr, "tcpends: not an address: %s\n", text);
        std::abort();
    }
    return sa;
}

inline socklen_t size(const sockaddr_storage& sa)
{
    return sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// True when this host has an IPv6 loopback to bind to (a container may
// have IPv6 switched off).
inline bool hasipv6()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    sockaddr_storage a = address("::1");
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), size(a)) == 0;
    close(fd);
    return ok;
}

// One connection: the connecting end and the accepted one. Closed when it
// goes out of scope, unless taken (set to -1).
struct link {
    int client = -1;
    int server = -1;
    link() = default;
    link(const link&) = delete;
    link& operator=(const link&) = delete;
    ~link()
    {
        for (const int fd : {client, server})
            if (fd != -1)
                close(fd);
    }
};

// A connection from `from` (bound before it connects) to a listener on
// `to`. With `dualstack` the listener is an IPv6 socket on every address
// that takes IPv4 too, and the client connects to `to` through it.
inline void connect(link& l, const char* from, const char* to, bool dualstack = false)
{
    const sockaddr_storage want = address(to);
    sockaddr_storage lsa = dualstack ? address("::") : want;
    const int lst = socket(lsa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lst == -1)
        die("socket");
    if (dualstack) {
        const int off = 0;
        if (setsockopt(lst, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == -1)
            die("IPV6_V6ONLY");
    }
    socklen_t len = size(lsa);
    if (bind(lst, reinterpret_cast<sockaddr*>(&lsa), size(lsa)) == -1 || listen(lst, 1) == -1 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&lsa), &len) == -1)
        die("listen");
    sockaddr_storage target = want;
    const std::uint16_t port =
        ntohs(lsa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(lsa).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(lsa).sin6_port);
    if (target.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(target).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(target).sin6_port = htons(port);
    sockaddr_storage self = address(from);
    l.client = socket(self.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.client == -1)
        die("socket");
    if (bind(l.client, reinterpret_cast<sockaddr*>(&self), size(self)) == -1)
        die("bind");
    if (::connect(l.client, reinterpret_cast<sockaddr*>(&target), size(target)) == -1)
        die("connect");
    l.server = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    if (l.server == -1)
        die("accept");
    close(lst);
}

// What one end of a connection sees: its peer's address and port, and its
// own, as inet_ntop and plain decimal write them.
struct ends {
    std::string peer;
    std::string self;
    std::uint16_t peerport = 0;
    std::uint16_t selfport = 0;
    sockaddr_storage peersa{};
    sockaddr_storage selfsa{};
};

inline void textof(const sockaddr_storage& sa, std::string& text, std::uint16_t& port)
{
    char buf[INET6_ADDRSTRLEN];
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
        port = ntohs(in.sin_port);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
        port = ntohs(in6.sin6_port);
    }
    text = buf;
}

inline ends seen(int fd)
{
    ends e;
    socklen_t len = sizeof e.peersa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&e.peersa), &len) == -1)
        die("getpeername");
    len = sizeof e.selfsa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&e.selfsa), &len) == -1)
        die("getsockname");
    textof(e.peersa, e.peer, e.peerport);
    textof(e.selfsa, e.self, e.selfport);
    return e;
}

// The headers a backend must get about a connection from `src`:`sport` to
// `dst`:`dport` (dotted IPv4 or IPv6 text), written out by hand from the
// protocol's description.
inline std::string v1(const std::string& src, const std::string& dst, unsigned sport, unsigned dport)
{
    const bool six = src.find(':') != std::string::npos;
    return std::string("PROXY ") + (six ? "TCP6 " : "TCP4 ") + src + " " + dst + " " + std::to_string(sport) + " " +
           std::to_string(dport) + "\r\n";
}

inline std::string v2(const std::string& src, const std::string& dst, unsigned sport, unsigned dport)
{
    const bool six = src.find(':') != std::string::npos;
    const int family = six ? AF_INET6 : AF_INET;
    const std::size_t alen = six ? 16 : 4;
    unsigned char a[16];
    unsigned char b[16];
    if (inet_pton(family, src.c_str(), a) != 1 || inet_pton(family, dst.c_str(), b) != 1)
        die("inet_pton");
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21';
    h += six ? '\x21' : '\x11';
    h += '\0';
    h += static_cast<char>(2 * alen + 4);
    h.append(reinterpret_cast<const char*>(a), alen);
    h.append(reinterpret_cast<const char*>(b), alen);
    for (const unsigned port : {sport, dport}) {
        h += static_cast<char>(port >> 8);
        h += static_cast<char>(port & 0xFF);
    }
    return h;
}

inline std::string header(int version, const std::string& src, const std::string& dst, unsigned sport,
                          unsigned dport)
{
    return version == 1 ? v1(src, dst, sport, dport) : v2(src, dst, sport, dport);
}

} // namespace tcpends

#endif
