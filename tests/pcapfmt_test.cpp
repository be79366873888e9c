// The pcap formatter in process: the file header's bytes, and each record's
// fields and checksums read back by the plain reader of pcapmodel.h, for
// both families, every kind of segment and payloads whose length and place
// in memory reach every branch of the summing; nothing written past the head
// it returns, nor to the payload it sums.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/bytes.h"
#include "pcapmodel.h"
#include "relay/pcapfmt.h"
#include "rows.h"

namespace {

using pcapmodel::packet;

TEST(PcapFormat, FileHeader)
{
    unsigned char buf[32];
    ASSERT_EQ(pcapfilehead(buf), 24U);
    const std::string h(reinterpret_cast<const char*>(buf), 24);
    // The magic in the host's order tells a reader the order of the rest.
    EXPECT_EQ(pcapmodel::host32(h, 0), 0xa1b2c3d4U);
    EXPECT_EQ(pcapmodel::host16(h, 4), 2U);
    EXPECT_EQ(pcapmodel::host16(h, 6), 4U);
    EXPECT_EQ(pcapmodel::host32(h, 8), 0U);
    EXPECT_EQ(pcapmodel::host32(h, 12), 0U);
    EXPECT_EQ(pcapmodel::host32(h, 16), 262144U);
    EXPECT_EQ(pcapmodel::host32(h, 20), 101U);
}

struct segrow {
    const char* name;
    bool v6;
    std::uint8_t flags;
    std::size_t len;     // payload bytes
    std::size_t shift;   // the payload's distance from an aligned address
    char fill;           // 0: random bytes; else every byte this one
};

using rows::PrintTo;

class Segments : public ::testing::TestWithParam<segrow> {};

TEST_P(Segments, FieldsAndChecksums)
{
    const segrow& row = GetParam();
    const tcpend a = row.v6 ? tcpend{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff}, 65535}
                            : tcpend{false, {192, 0, 2, 255}, 65535};
    const tcpend b = row.v6 ? tcpend{true, {0xff, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1}
                            : tcpend{false, {255, 254, 0, 1}, 1};
    std::string payload = row.fill != 0 ? std::string(row.len, row.fill) : harness::randombytes(row.len, 31);
    std::vector<unsigned char> src(row.len + 16);
    std::copy(payload.begin(), payload.end(), src.begin() + static_cast<std::ptrdiff_t>(row.shift));
    const pcapseg s{&a, &b, 0xfffffff0U, 0x80000001U, row.flags, 0xabcd, {1797627600, 123456789},
                    src.data() + row.shift, row.len};

    const std::vector<unsigned char> before = src;
    std::vector<unsigned char> buf(pcapheadroom + 64, 0x55);
    const std::size_t n = pcaphead(buf.data(), s);
    ASSERT_LE(n, pcapheadroom);
    for (std::size_t k = n; k < buf.size(); ++k)
        ASSERT_EQ(buf[k], 0x55) << "byte " << k << " written, beyond the " << n << " returned";
    EXPECT_TRUE(src == before) << "the payload was written to";

    // The record as the only one of a file.
    unsigned char head[24];
    pcapfilehead(head);
    const std::string file = std::string(reinterpret_cast<const char*>(head), 24) +
                             std::string(reinterpret_cast<const char*>(buf.data()), n) + payload;
    const std::vector<packet> ps = pcapmodel::parsefile(file);
    ASSERT_EQ(ps.size(), 1U);
    const packet& p = ps[0];
    const bool syn = (row.flags & tcpsyn) != 0;
    EXPECT_EQ(n, 16 + (row.v6 ? 40U : 20U) + (syn ? 28U : 20U));
    EXPECT_EQ(p.sec, 1797627600U);
    EXPECT_EQ(p.usec, 123456U);
    EXPECT_EQ(p.v6, row.v6);
    EXPECT_EQ(p.src, std::string(reinterpret_cast<const char*>(a.addr), row.v6 ? 16 : 4));
    EXPECT_EQ(p.dst, std::string(reinterpret_cast<const char*>(b.addr), row.v6 ? 16 : 4));
    if (!row.v6) {
        EXPECT_EQ(p.ipid, 0xabcdU);
    }
    EXPECT_EQ(p.sport, 65535U);
    EXPECT_EQ(p.dport, 1U);
    EXPECT_EQ(p.seq, 0xfffffff0U);
    EXPECT_EQ(p.ack, (row.flags & tcpack) != 0 ? 0x80000001U : 0U);
    EXPECT_EQ(p.flags, row.flags);
    EXPECT_EQ(p.window, 65535U);
    // MSS 65495, a no-op, window scale 14.
    EXPECT_EQ(p.options, syn ? std::string("\x02\x04\xff\xd7\x01\x03\x03\x0e", 8) : std::string());
    EXPECT_TRUE(p.payload == payload) << "payload differs";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Segments,
    ::testing::Values(segrow{"Syn4", false, tcpsyn, 0, 0, 0}, segrow{"SynAck6", true, tcpsyn | tcpack, 0, 0, 0},
                      segrow{"Ack4", false, tcpack, 0, 0, 0}, segrow{"FinAck6", true, tcpfin | tcpack, 0, 0, 0},
                      segrow{"Rst4", false, tcprst | tcpack, 0, 0, 0},
                      segrow{"OneByte4", false, tcppsh | tcpack, 1, 3, 0},
                      segrow{"OneFF6", true, tcppsh | tcpack, 1, 0, '\xff'},
                      segrow{"Odd17Shifted4", false, tcppsh | tcpack, 17, 5, 0},
                      segrow{"Even30Shifted6", true, tcppsh | tcpack, 30, 7, 0},
                      segrow{"Even94Shifted4", false, tcppsh | tcpack, 94, 9, 0},
                      segrow{"AllFFOdd4", false, tcppsh | tcpack, 1001, 1, '\xff'},
                      segrow{"AllFF6", true, tcppsh | tcpack, 4096, 0, '\xff'},
                      segrow{"Random4", false, tcppsh | tcpack, 65536 - 41, 2, 0},
                      segrow{"Largest4", false, tcppsh | tcpack, pcapmaxpayload, 0, '\xff'},
                      segrow{"Largest6", true, tcppsh | tcpack, pcapmaxpayload, 3, 0}),
    rows::named{});

} // namespace
