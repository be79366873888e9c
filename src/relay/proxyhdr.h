#ifndef FARVIK_RELAY_PROXYHDR_H
#define FARVIK_RELAY_PROXYHDR_H

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// The PROXY protocol header that tells a backend who the client is: the
// first bytes of a connection, naming its source and destination address.

// The room the longest header takes: version 1 about IPv6 with addresses of
// 39 characters and ports of 5 digits is 104 bytes; version 2 at most 52.
inline constexpr std::size_t proxyroom = 108;

// Formats the header of `version` (1 or 2) about the connection on `fd`
// into `buf` (proxyroom bytes), writing nothing past it, and returns its
// length. When `fd` is a
// connected TCP socket, the source is its peer (getpeername) and the
// destination its own address (getsockname):
//   1: "PROXY TCP4 <src> <dst> <srcport> <dstport>\r\n" (TCP6 for IPv6),
//      addresses as inet_ntop writes them, ports in decimal;
//   2: the 12-byte signature, 0x21 (version 2, PROXY), 0x11 (TCP over
//      IPv4) or 0x21 (TCP over IPv6), the address length in 16 bits big
//      endian (12 or 36), then source address, destination address, source
//      port and destination port in network order; no TLVs.
// IPv4-mapped IPv6 addresses on both ends (an IPv4 client of a dual-stack
// listener) are written as the IPv4 addresses they hold. About anything
// else (a pipe, a file, a UNIX or unconnected socket, a closed descriptor):
// 1: "PROXY UNKNOWN\r\n"; 2: the signature, 0x20 (LOCAL), 0x00 and length
// 0. Nothing is written to `fd`, and nothing of it is changed.
std::size_t proxyheader(int version, char* buf, std::int32_t fd);

// The same about a connection from `src` to `dst`, as proxyheader writes
// it: the UNKNOWN or LOCAL header when either is null, is no IPv4 or IPv6
// address, or the two are of different families.
std::size_t proxyformat(int version, const sockaddr_storage* src, const sockaddr_storage* dst, char* buf);

#endif
