#ifndef FARVIK_TESTS_PCAPMODEL_H
#define FARVIK_TESTS_PCAPMODEL_H

// A reader of classic pcap files of raw IPv4/IPv6 packets carrying TCP, for
// the formatter's unit test and the black-box suite of -w: every field read
// byte by byte in network order, and the checksums computed the plain way
// (a sum of big-endian 16-bit words, folded), never as the product does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pcapmodel {

inline std::uint32_t be16(const std::string& s, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 8 |
           static_cast<unsigned char>(s[at + 1]);
}

inline std::uint32_t be32(const std::string& s, std::size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }

// A pcap field, in the host's order (the file's magic says so).
inline std::uint32_t host32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

inline std::uint16_t host16(const std::string& s, std::size_t at)
{
    std::uint16_t v = 0;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// The one's complement sum of `s` as big-endian words, an odd last byte
// padded with zero, folded to 16 bits (not inverted).
inline std::uint32_t onessum(const std::string& s)
{
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < s.size(); k += 2) {
        const std::uint32_t hi = static_cast<unsigned char>(s[k]);
        const std::uint32_t lo = k + 1 < s.size() ? static_cast<unsigned char>(s[k + 1]) : 0;
        sum += hi << 8 | lo;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

struct packet {
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    bool v6 = false;
    std::string src;  // the address's bytes: 4 or 16
    std::string dst;
    std::uint32_t sport = 0;
    std::uint32_t dport = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint32_t flags = 0;
    std::uint32_t window = 0;
    std::uint32_t ipid = 0;
    std::string options;  // the TCP options' bytes
    std::string payload;
};

inline constexpr std::uint32_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;

// One packet of LINKTYPE_RAW: checks every field that has one value
// (version, lengths, protocol, TTL, the IPv4 header's checksum, the TCP
// checksum over the pseudo-header) and returns the rest.
inline packet parsepacket(const std::string& p)
{
    packet out;
    EXPECT_GE(p.size(), 40U);
    if (p.size() < 40)
        return out;
    const unsigned version = static_cast<unsigned char>(p[0]) >> 4;
    std::string pseudo;
    std::size_t iplen = 0;
    if (version == 4) {
        EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x45U);
        EXPECT_EQ(be16(p, 2), p.size()) << "IPv4 total length";
        EXPECT_EQ(be16(p, 6), 0x4000U) << "DF, no fragment";
        EXPECT_EQ(static_cast<unsigned char>(p[8]), 64U) << "TTL";
        EXPECT_EQ(static_cast<unsigned char>(p[9]), 6U) << "protocol";
        EXPECT_EQ(onessum(p.substr(0, 20)), 0xffffU) << "IPv4 header checksum";
        out.ipid = be16(p, 4);
        out.src = p.substr(12, 4);
        out.dst = p.substr(16, 4);
        iplen = 20;
        const std::size_t seglen = p.size() - 20;
        pseudo = out.src + out.dst + std::string("\0\x06", 2) +
                 std::string{static_cast<char>(seglen >> 8), static_cast<char>(seglen & 0xff)};
    } else {
        EXPECT_EQ(version, 6U);
        EXPECT_EQ(be32(p, 0), 0x60000000U);
        EXPECT_EQ(be16(p, 4) + 40, p.size()) << "IPv6 payload length";
        EXPECT_EQ(static_cast<unsigned char>(p[6]), 6U) << "next header";
        EXPECT_EQ(static_cast<unsigned char>(p[7]), 64U) << "hop limit";
        out.v6 = true;
        out.src = p.substr(8, 16);
        out.dst = p.substr(24, 16);
        iplen = 40;
        const std::size_t seglen = p.size() - 40;
        pseudo = out.src + out.dst + std::string("\0\0", 2) +
                 std::string{static_cast<char>(seglen >> 8), static_cast<char>(seglen & 0xff)} +
                 std::string("\0\0\0\x06", 4);
    }
    const std::string tcp = p.substr(iplen);
    EXPECT_GE(tcp.size(), 20U);
    if (tcp.size() < 20)
        return out;
    EXPECT_EQ(onessum(pseudo + tcp), 0xffffU) << "TCP checksum";
    out.sport = be16(tcp, 0);
    out.dport = be16(tcp, 2);
    out.seq = be32(tcp, 4);
    out.ack = be32(tcp, 8);
    const std::size_t off = (static_cast<unsigned char>(tcp[12]) >> 4) * 4U;
    EXPECT_EQ(static_cast<unsigned char>(tcp[12]) & 0x0f, 0) << "reserved bits";
    out.flags = static_cast<unsigned char>(tcp[13]);
    out.window = be16(tcp, 14);
    EXPECT_EQ(be16(tcp, 18), 0U) << "urgent pointer";
    EXPECT_GE(off, 20U);
    EXPECT_LE(off, tcp.size());
    out.options = tcp.substr(20, off - 20);
    out.payload = tcp.substr(off);
    return out;
}

// Checks the 24-byte file header and returns every record's packet, each
// record's lengths checked against the snap length.
inline std::vector<packet> parsefile(const std::string& f)
{
    std::vector<packet> out;
    EXPECT_GE(f.size(), 24U) << "no file header";
    if (f.size() < 24)
        return out;
    EXPECT_EQ(host32(f, 0), 0xa1b2c3d4U) << "magic";
    EXPECT_EQ(host16(f, 4), 2U);
    EXPECT_EQ(host16(f, 6), 4U);
    EXPECT_EQ(host32(f, 8), 0U);
    EXPECT_EQ(host32(f, 12), 0U);
    EXPECT_EQ(host32(f, 16), 262144U) << "snap length";
    EXPECT_EQ(host32(f, 20), 101U) << "link type";
    std::size_t at = 24;
    while (at < f.size()) {
        EXPECT_LE(at + 16, f.size()) << "a record header cut";
        if (at + 16 > f.size())
            break;
        const std::uint32_t incl = host32(f, at + 8);
        EXPECT_EQ(host32(f, at + 12), incl) << "a record cut by the snap length";
        EXPECT_LE(at + 16 + incl, f.size()) << "a record cut";
        if (at + 16 + incl > f.size())
            break;
        packet p = parsepacket(f.substr(at + 16, incl));
        p.sec = host32(f, at);
        p.usec = host32(f, at + 4);
        EXPECT_LT(p.usec, 1000000U);
        out.push_back(p);
        at += 16 + incl;
    }
    return out;
}

} // namespace pcapmodel

#endif
