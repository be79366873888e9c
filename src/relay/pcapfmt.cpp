#include "relay/pcapfmt.h"

#include <cstring>

namespace {

void put16(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The pcap fields are in the host's order.
void host32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

void host16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

// The Internet checksum is summed here over 16-bit words as the host loads
// them: the one's complement sum does not depend on the byte order, so the
// folded sum, stored back in the host's order, lands in the packet's bytes
// as it would have been computed in network order.
std::uint64_t addc(std::uint64_t sum, std::uint64_t v)
{
    sum += v;
    return sum + (sum < v ? 1 : 0);
}

// Sums `len` bytes (even) at `p`.
std::uint64_t sumwords(std::uint64_t sum, const unsigned char* p, std::size_t len)
{
    for (std::size_t k = 0; k + 1 < len; k += 2) {
        std::uint16_t w = 0;
        std::memcpy(&w, p + k, 2);
        sum = addc(sum, w);
    }
    return sum;
}

// Two 64-bit lanes: one vector register where the machine has them, two
// plain words where it has none.
typedef std::uint64_t lanes __attribute__((vector_size(16)));

// Adds `len` bytes at `p` to `sum`, sixty-four bytes at a time, where they
// lie: the payload is written to the file from there, never copied. The
// bytes start at an even place of what is summed; an odd last byte is the
// high half of a word padded with zero. The halves of each 64-bit word go
// to accumulators of their own (2^32 is 1 in the one's complement sum),
// which a payload of any size cannot carry out of: no carry to chase from
// one word to the next. Four loads a turn, each with accumulators of its
// own, keep the adders busy.
std::uint64_t sumbytes(std::uint64_t sum, const unsigned char* p, std::size_t len)
{
    const lanes low = {0xffffffff, 0xffffffff};
    lanes a = {0, 0};
    lanes b = {0, 0};
    lanes c = {0, 0};
    lanes d = {0, 0};
    lanes e = {0, 0};
    lanes f = {0, 0};
    lanes g = {0, 0};
    lanes h = {0, 0};
    std::size_t k = 0;
    for (; k + 64 <= len; k += 64) {
        lanes w;
        lanes x;
        lanes y;
        lanes z;
        std::memcpy(&w, p + k, 16);
        std::memcpy(&x, p + k + 16, 16);
        std::memcpy(&y, p + k + 32, 16);
        std::memcpy(&z, p + k + 48, 16);
        a += w & low;
        b += w >> 32;
        c += x & low;
        d += x >> 32;
        e += y & low;
        f += y >> 32;
        g += z & low;
        h += z >> 32;
    }
    const lanes all = a + b + c + d + e + f + g + h;
    sum = addc(addc(sum, all[0]), all[1]);
    sum = sumwords(sum, p + k, (len - k) & ~std::size_t{1});
    if (((len - k) & 1) != 0) {
        const unsigned char last[2] = {p[len - 1], 0};
        std::uint16_t w = 0;
        std::memcpy(&w, last, 2);
        sum = addc(sum, w);
    }
    return sum;
}

std::uint16_t fold(std::uint64_t sum)
{
    while ((sum >> 16) != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

} // namespace

std::size_t pcapfilehead(unsigned char* out)
{
    host32(out, pcapmagic);
    host16(out + 4, 2);
    host16(out + 6, 4);
    host32(out + 8, 0);   // times are UTC
    host32(out + 12, 0);  // their accuracy
    host32(out + 16, pcapsnaplen);
    host32(out + 20, pcaplinkraw);
    return pcapfileheadlen;
}

std::size_t pcaphead(unsigned char* out, const pcapseg& s)
{
    const bool v6 = s.from->v6;
    const std::size_t iplen = v6 ? 40 : 20;
    const bool syn = (s.flags & tcpsyn) != 0;
    const std::size_t tcplen = syn ? 28 : 20;
    const std::size_t seglen = tcplen + s.len;
    const std::size_t total = iplen + seglen;

    unsigned char* ip = out + 16;
    unsigned char* tcp = ip + iplen;
    unsigned char pseudo[40] = {};
    if (v6) {
        put32(ip, 0x60000000);
        put16(ip + 4, static_cast<std::uint32_t>(seglen));
        ip[6] = 6;    // TCP
        ip[7] = 64;   // hop limit
        std::memcpy(ip + 8, s.from->addr, 16);
        std::memcpy(ip + 24, s.to->addr, 16);
        std::memcpy(pseudo, ip + 8, 32);
        put32(pseudo + 32, static_cast<std::uint32_t>(seglen));
        pseudo[39] = 6;
    } else {
        ip[0] = 0x45;
        ip[1] = 0;
        put16(ip + 2, static_cast<std::uint32_t>(total));
        put16(ip + 4, s.ipid);
        put16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        put16(ip + 10, 0);
        std::memcpy(ip + 12, s.from->addr, 4);
        std::memcpy(ip + 16, s.to->addr, 4);
        host16(ip + 10, fold(sumwords(0, ip, 20)));
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[9] = 6;
        put16(pseudo + 10, static_cast<std::uint32_t>(seglen));
    }

    put16(tcp, s.from->port);
    put16(tcp + 2, s.to->port);
    put32(tcp + 4, s.seq);
    put32(tcp + 8, (s.flags & tcpack) != 0 ? s.ack : 0);
    tcp[12] = static_cast<unsigned char>((tcplen / 4) << 4);
    tcp[13] = s.flags;
    put16(tcp + 14, 65535);
    put16(tcp + 16, 0);
    put16(tcp + 18, 0);
    if (syn) {
        tcp[20] = 2;  // MSS
        tcp[21] = 4;
        put16(tcp + 22, pcapmaxpayload);
        tcp[24] = 1;  // no-op, then the window scale
        tcp[25] = 3;
        tcp[26] = 3;
        tcp[27] = pcapwscale;
    }
    std::uint64_t sum = sumwords(0, pseudo, v6 ? 40 : 12);
    sum = sumwords(sum, tcp, tcplen);
    sum = sumbytes(sum, static_cast<const unsigned char*>(s.payload), s.len);
    host16(tcp + 16, fold(sum));

    host32(out, static_cast<std::uint32_t>(s.when.tv_sec));
    host32(out + 4, static_cast<std::uint32_t>(s.when.tv_nsec / 1000));
    host32(out + 8, static_cast<std::uint32_t>(total));
    host32(out + 12, static_cast<std::uint32_t>(total));
    return 16 + iplen + tcplen;
}
