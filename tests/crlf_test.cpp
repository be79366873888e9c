// The -C rule in process: a stream converted piece by piece, however it is
// cut, is the stream converted whole by a byte-at-a-time model.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crlfmodel.h"
#include "harness/bytes.h"
#include "relay/crlf.h"

namespace {

std::string model(const std::string& in) { return crlfmodel::converted(in); }

// The stream through tocrlf in the pieces that `cuts` (ascending offsets)
// make, each into a buffer of exactly twice its size behind which a guard
// must stay as it was.
std::string converted(const std::string& in, const std::vector<std::size_t>& cuts)
{
    std::string out;
    bool lastcr = false;
    std::size_t at = 0;
    std::vector<char> buf;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t end = k < cuts.size() ? cuts[k] : in.size();
        const std::size_t len = end - at;
        buf.assign(2 * len + 8, '\x55');
        const std::size_t n = tocrlf(buf.data(), in.data() + at, len, lastcr);
        EXPECT_GE(n, len);
        EXPECT_LE(n, 2 * len);
        EXPECT_EQ(std::string(buf.data() + n, buf.size() - n), std::string(buf.size() - n, '\x55'))
            << "written beyond the " << n << " returned";
        EXPECT_EQ(lastcr, len != 0 ? in[end - 1] == '\r' : at != 0 && in[at - 1] == '\r');
        out.append(buf.data(), n);
        at = end;
    }
    return out;
}

// 1 MiB where CR and LF are each a quarter of the bytes, so that every
// pairing of them is common; and plain random bytes.
std::string linebytes(unsigned seed)
{
    std::string s = harness::randombytes(1 << 20, seed);
    for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 64)
            c = '\r';
        else if (b < 128)
            c = '\n';
    }
    return s;
}

std::vector<std::size_t> randomcuts(std::size_t size, unsigned seed, std::size_t maxpiece)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> piece(0, maxpiece);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece(gen); at < size; at += piece(gen))
        cuts.push_back(at);
    return cuts;
}

TEST(Crlf, ShortStreams)
{
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"\n", "\r\n"},
        {"\r\n", "\r\n"},
        {"\r", "\r"},
        {"\n\n", "\r\n\r\n"},
        {"\r\r\n", "\r\r\n"},
        {"\n\r\n\r", "\r\n\r\n\r"},
        {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(converted(r.in, {}), r.out) << harness::show(r.in);
}

TEST(Crlf, AMegabyteCutAnywhereIsConvertedAsAWhole)
{
    for (unsigned seed = 1; seed <= 2; ++seed) {
        const std::string lines = linebytes(seed);
        const std::string plain = harness::randombytes(1 << 20, seed + 10);
        for (const std::string* in : {&lines, &plain}) {
            const std::string want = model(*in);
            EXPECT_TRUE(converted(*in, {}) == want) << "whole";
            EXPECT_TRUE(converted(*in, randomcuts(in->size(), seed, 600)) == want) << "random pieces";
            EXPECT_TRUE(converted(*in, randomcuts(in->size(), seed, 3)) == want) << "tiny pieces, empty ones too";
        }
    }
}

// Every CR directly before an LF ends a piece: the pair meets only across
// the cut.
TEST(Crlf, EveryCrLfPairSplitBetweenItsBytes)
{
    const std::string in = linebytes(3);
    std::vector<std::size_t> cuts;
    for (std::size_t k = 1; k < in.size(); ++k)
        if (in[k - 1] == '\r' && in[k] == '\n')
            cuts.push_back(k);
    ASSERT_GT(cuts.size(), 10000U);
    EXPECT_TRUE(converted(in, cuts) == model(in));
}

} // namespace
