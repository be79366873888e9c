#include "relay/proxyhdr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr unsigned char signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// One end of a connection in the form both versions write: the address
// bytes in network order and the port in host order.
struct endpoint {
    int family;  // AF_INET or AF_INET6
    unsigned char addr[16];
    std::uint16_t port;
};

// `sa` as an endpoint; false for a family no header can name. An
// IPv4-mapped IPv6 address is kept as IPv6 here: the caller decides,
// seeing both ends.
bool toendpoint(const sockaddr_storage& sa, endpoint& e)
{
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        e.family = AF_INET;
        std::memcpy(e.addr, &in.sin_addr, 4);
        e.port = ntohs(in.sin_port);
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        e.family = AF_INET6;
        std::memcpy(e.addr, &in6.sin6_addr, 16);
        e.port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

bool ismapped(const endpoint& e)
{
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return e.family == AF_INET6 && std::memcmp(e.addr, prefix, sizeof prefix) == 0;
}

void unmap(endpoint& e)
{
    std::memmove(e.addr, e.addr + 12, 4);
    e.family = AF_INET;
}

bool istcp(std::int32_t fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
#ifdef SO_PROTOCOL
    // SCTP has stream sockets too; Linux's MPTCP reaches its peer as TCP.
    int proto = 0;
    len = sizeof proto;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0)
        return false;
#ifdef IPPROTO_MPTCP
    if (proto == IPPROTO_MPTCP)
        return true;
#endif
    return proto == IPPROTO_TCP;
#else
    return true;
#endif
}

// src and dst as the header names them, both of one family; false when no
// header can.
bool endpoints(const sockaddr_storage* src, const sockaddr_storage* dst, endpoint& s, endpoint& d)
{
    if (src == nullptr || dst == nullptr || !toendpoint(*src, s) || !toendpoint(*dst, d) || s.family != d.family)
        return false;
    // "TCP6 ::ffff:a.b.c.d" is refused by parsers that want an IPv4 client
    // named as one.
    if (ismapped(s) && ismapped(d)) {
        unmap(s);
        unmap(d);
    }
    return true;
}

std::size_t textheader(const endpoint* src, const endpoint* dst, char* buf)
{
    if (src == nullptr) {
        constexpr char unknown[] = "PROXY UNKNOWN\r\n";
        std::memcpy(buf, unknown, sizeof unknown - 1);
        return sizeof unknown - 1;
    }
    char s[INET6_ADDRSTRLEN];
    char d[INET6_ADDRSTRLEN];
    inet_ntop(src->family, src->addr, s, sizeof s);
    inet_ntop(dst->family, dst->addr, d, sizeof d);
    // snprintf ends with a NUL that is no part of the header.
    char line[proxyroom + 1];
    const int n = std::snprintf(line, sizeof line, "PROXY %s %s %s %u %u\r\n", src->family == AF_INET ? "TCP4" : "TCP6",
                                s, d, static_cast<unsigned>(src->port), static_cast<unsigned>(dst->port));
    const std::size_t len = n > 0 ? std::min(static_cast<std::size_t>(n), proxyroom) : 0;
    std::memcpy(buf, line, len);
    return len;
}

std::size_t binaryheader(const endpoint* src, const endpoint* dst, char* buf)
{
    auto* p = reinterpret_cast<unsigned char*>(buf);
    std::memcpy(p, signature, sizeof signature);
    p += sizeof signature;
    if (src == nullptr) {
        const unsigned char local[4] = {0x20, 0x00, 0x00, 0x00};
        std::memcpy(p, local, sizeof local);
        return sizeof signature + sizeof local;
    }
    const std::size_t alen = src->family == AF_INET ? 4 : 16;
    const std::size_t len = 2 * alen + 4;
    *p++ = 0x21;
    *p++ = src->family == AF_INET ? 0x11 : 0x21;
    *p++ = static_cast<unsigned char>(len >> 8);
    *p++ = static_cast<unsigned char>(len & 0xFF);
    std::memcpy(p, src->addr, alen);
    p += alen;
    std::memcpy(p, dst->addr, alen);
    p += alen;
    for (const std::uint16_t port : {src->port, dst->port}) {
        *p++ = static_cast<unsigned char>(port >> 8);
        *p++ = static_cast<unsigned char>(port & 0xFF);
    }
    return sizeof signature + 4 + len;
}

} // namespace

std::size_t proxyformat(int version, const sockaddr_storage* src, const sockaddr_storage* dst, char* buf)
{
    endpoint s{};
    endpoint d{};
    const bool known = endpoints(src, dst, s, d);
    return version == 1 ? textheader(known ? &s : nullptr, known ? &d : nullptr, buf)
                        : binaryheader(known ? &s : nullptr, known ? &d : nullptr, buf);
}

std::size_t proxyheader(int version, char* buf, std::int32_t fd)
{
    // The source is the peer: the client, seen from farvik's end.
    sockaddr_storage peer{};
    sockaddr_storage self{};
    socklen_t plen = sizeof peer;
    socklen_t slen = sizeof self;
    const bool connected = istcp(fd) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0;
    return connected ? proxyformat(version, &peer, &self, buf) : proxyformat(version, nullptr, nullptr, buf);
}
