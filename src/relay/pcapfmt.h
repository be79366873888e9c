#ifndef FARVIK_RELAY_PCAPFMT_H
#define FARVIK_RELAY_PCAPFMT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// The bytes of a classic pcap file (pcap-savefile(5)) of one emulated TCP
// connection: the file header, and one record per packet, each an IPv4 or
// IPv6 packet (LINKTYPE_RAW) carrying a TCP segment. The pcap fields are in
// the host's order (the magic tells readers which); the packets' own in
// network order. Pure functions that write into the caller's buffer: no
// heap, no stdio. A record is written as its head (the record's header, the
// IP and TCP headers) followed by the payload as it lies in the caller's
// memory: the head's checksums (IPv4's, and TCP's over the pseudo-header
// and the payload) are summed where the bytes are, nothing is copied.

inline constexpr std::uint32_t pcapmagic = 0xa1b2c3d4;  // microsecond times
inline constexpr std::uint32_t pcapsnaplen = 262144;
inline constexpr std::uint32_t pcaplinkraw = 101;
inline constexpr std::size_t pcapfileheadlen = 24;

// The most payload a segment carries: an IPv4 packet of 65535 bytes, less
// its two headers of 20.
inline constexpr std::size_t pcapmaxpayload = 65495;

// TCP flags.
inline constexpr std::uint8_t tcpfin = 0x01;
inline constexpr std::uint8_t tcpsyn = 0x02;
inline constexpr std::uint8_t tcprst = 0x04;
inline constexpr std::uint8_t tcppsh = 0x08;
inline constexpr std::uint8_t tcpack = 0x10;

// The window scale a SYN offers (and the window every segment advertises,
// 65535, is scaled by): a one-way flood that is never acknowledged stays
// within the window a reader computes.
inline constexpr std::uint8_t pcapwscale = 14;

// One end of the connection. An IPv4 address is in addr[0..4).
struct tcpend {
    bool v6;
    unsigned char addr[16];  // network order
    std::uint16_t port;      // host order
};

// One packet. A SYN carries the options MSS 65495 and window scale.
struct pcapseg {
    const tcpend* from;
    const tcpend* to;
    std::uint32_t seq;
    std::uint32_t ack;
    std::uint8_t flags;
    std::uint16_t ipid;      // IPv4 identification; unused for IPv6
    timespec when;           // the record's time
    const void* payload;
    std::size_t len;         // at most pcapmaxpayload
};

// The most bytes pcaphead writes: the record's header, an IPv6 header and
// the TCP header of a SYN with its options.
inline constexpr std::size_t pcapheadroom = 16 + 40 + 28;

// Writes the 24-byte file header at `out`; returns 24.
std::size_t pcapfilehead(unsigned char* out);

// Writes the head of the record of `s` at `out`, which has room for
// pcapheadroom bytes, and returns its length; the record is that head and
// then the s.len bytes at s.payload, which are read, never written.
std::size_t pcaphead(unsigned char* out, const pcapseg& s);

#endif
