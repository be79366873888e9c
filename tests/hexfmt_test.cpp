// The capture's formatter in process: its lines against the model and
// against hexdump itself, its headers against the C library's calendar, and
// neither writing past what it returns.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness/bytes.h"
#include "hexmodel.h"
#include "relay/hexfmt.h"
#include "rows.h"

namespace {

// What hexlines makes of `bytes`, in a buffer of exactly hexroom() bytes
// behind which a guard must stay as it was.
std::string format(const std::string& bytes, std::uint64_t offset)
{
    const std::size_t room = hexroom(bytes.size());
    // The 64 bytes past room are the guard, filled with 0x55 so that a changed byte there shows as
    // a write past the promised size.
    std::vector<char> buf(room + 64, '\x55');
    const std::size_t n =
        hexlines(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), offset);
    EXPECT_LE(n, room);
    // The scan starts at n, not at room: slack inside hexroom() must stay untouched too, so the
    // formatter may not use it as scratch space.
    for (std::size_t k = n; k < buf.size(); ++k)
        if (buf[k] != '\x55') {
            ADD_FAILURE() << "byte " << k << " written, beyond the " << n << " returned";
            break;
        }
    return {buf.data(), n};
}

std::string header(const timespec& when, const char* channel, std::size_t len)
{
    char buf[hexheaderroom + 16];
    const std::size_t n = hexheader(buf, sizeof buf, when, channel, len);
    // Built from the count, not from a terminator. A return of 0 gives an empty string, which
    // matches no expected header line.
    return {buf, n};
}

// Each byte sits at the index equal to its value, so the dump's row r starts with byte 16 * r; the
// row checks below rely on that.
std::string allbytes()
{
    std::string s;
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

TEST(HexFormat, TheExampleAsAReaderSeesIt)
{
    const time_t at = 1797627600;  // 2026-12-18T21:00:00Z
    // The caller carries the offset from record to record: the second record passes 6, the length
    // of the first. The nanoseconds are cut, not rounded: 123456789 prints as .123456, not
    // .123457.
    const std::string capture = header({at, 123456789}, "0>7", 6) + format("hello\n", 0) +
                                header({at, 223456000}, "0>7", 6) + format("world\n", 6);
    EXPECT_EQ(capture,
              "# 2026-12-18T21:00:00.123456Z 0>7 6\n"
              "00000000  68 65 6c 6c 6f 0a                                 |hello.|\n"
              "# 2026-12-18T21:00:00.223456Z 0>7 6\n"
              "00000006  77 6f 72 6c 64 0a                                 |world.|\n");
}

struct linecase {
    std::string name;
    std::size_t len;
    std::uint64_t offset;
};

// googletest finds this by argument-dependent lookup, so a failing row prints its name and not the
// raw bytes of the struct.
void PrintTo(const linecase& c, std::ostream* os) { *os << c.name; }

class Lines : public ::testing::TestWithParam<linecase> {};

// Every length around the line's halves, at offsets that start lines
// anywhere, cross into nine digits within a record, and wrap at 2^64.
TEST_P(Lines, AsTheModelWritesThem)
{
    const linecase& c = GetParam();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // At length 0 the model's loop never runs, so format() must return an empty string at
        // whatever offset.
        const std::string bytes = harness::randombytes(c.len, seed);
        EXPECT_EQ(format(bytes, c.offset), hexmodel::lines(bytes, c.offset)) << harness::show(bytes);
    }
}

std::vector<linecase> linecases()
{
    std::vector<linecase> out;
    // Only name and offset count here; the length is filled in below. From 0xfffffff8 the second
    // line is at 0x100000008, so nine digits need 17 bytes or more. From Top the third line is
    // back at 0, so the wrap needs 33 or more.
    const linecase at[] = {{"At0", 0, 0},
                           {"At6", 0, 6},
                           {"Below32Bits", 0, 0xfffffff8},
                           {"Past32Bits", 0, 0x123456789a},
                           {"Top", 0, 0xffffffffffffffe0}};
    for (const linecase& a : at)
        for (const std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1000})
            out.push_back({a.name + "Len" + std::to_string(len), len, a.offset});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Records, Lines, ::testing::ValuesIn(linecases()), rows::named{});

TEST(HexFormat, EveryByteValueInHexAndText)
{
    const std::string bytes = allbytes();
    const std::string got = format(bytes, 0);
    EXPECT_EQ(got, hexmodel::lines(bytes, 0));
    // A full line is 79 characters: 8 of offset, 2 blanks, 48 of hex, 1 middle blank, " |", 16 of
    // text, "|" and the newline. Row r therefore starts at 79 * r.
    EXPECT_EQ(got.substr(4 * 79, 79),
              "00000040  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  |@ABCDEFGHIJKLMNO|\n");
    // This row holds the upper edge of the printable range: 0x7e shows as itself, 0x7f as a dot.
    EXPECT_EQ(got.substr(7 * 79, 79),
              "00000070  70 71 72 73 74 75 76 77  78 79 7a 7b 7c 7d 7e 7f  |pqrstuvwxyz{|}~.|\n");
}

// hexdump -C -v itself, started at the record's offset in a sparse file,
// prints the same lines and then its final offset line.
TEST(HexFormat, AsHexdumpPrintsThem)
{
    if (std::system("hexdump -V >/dev/null 2>&1") != 0) {
        // CI installs hexdump (tools/deps): there a missing one is a fault
        // of the set-up, and a skip would hide that this row compared nothing.
        if (std::getenv("FARVIK_CI") != nullptr)
            FAIL() << "no hexdump here, and FARVIK_CI is set";
        GTEST_SKIP() << "no hexdump here";
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array, and the file's
    // path can only be built afterwards.
    char dir[] = "/tmp/hexfmt.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/bytes";
    const linecase cases[] = {{"AllBytes", 256, 0},    {"Odd", 1001, 0},        {"OneByte", 1, 0},
                              {"LateStart", 77, 6},    {"NineDigits", 64, 0xfffffff0}, {"Far", 40, 0x10000000a}};
    for (const linecase& c : cases) {
        SCOPED_TRACE(c.name);
        // Length 256 selects the run of all byte values, so a new row of that length gets the same
        // bytes and not random ones.
        const std::string bytes = c.len == 256 ? allbytes() : harness::randombytes(c.len, 9);
        // O_TRUNC matters because hexdump reads to the end of the file: without it OneByte would
        // also print what Odd left behind.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(c.offset)),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
        // Without -v hexdump would fold repeated lines into a single "*", which the formatter's
        // output is not compared for.
        const std::string cmd = "hexdump -C -v -s " + std::to_string(c.offset) + " " + file;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ASSERT_EQ(pclose(p), 0);
        ASSERT_FALSE(out.empty());
        // Searching from size - 2 skips the final newline and finds the one before the closing
        // offset line. For OneByte, a 64-character line and "00000001" with its newline make 73;
        // the search finds index 63 and 64 characters are kept.
        const std::size_t last = out.rfind('\n', out.size() - 2);
        out.resize(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(format(bytes, c.offset), out);
    }
    unlink(file.c_str());
    rmdir(dir);
}

TEST(HexHeader, KnownTimes)
{
    // Literal lines reach where the model does not, before year 0 and after 9999. Rounding
    // 999999999 ns would carry into March, and {-1, 500000000} is half a second before the epoch,
    // since nanoseconds count forward from a negative second too.
    const struct {
        timespec when;
        const char* channel;
        std::size_t len;
        const char* line;
    } cases[] = {
        {{0, 0}, "6>1", 1, "# 1970-01-01T00:00:00.000000Z 6>1 1\n"},
        {{1709251199, 999999999}, "M>1", 0, "# 2024-02-29T23:59:59.999999Z M>1 0\n"},
        {{951782400, 1000}, "m>7", 65536, "# 2000-02-29T00:00:00.000001Z m>7 65536\n"},
        {{951868800, 0}, "m>7", 7, "# 2000-03-01T00:00:00.000000Z m>7 7\n"},
        {{-1, 500000000}, "0>S", 3, "# 1969-12-31T23:59:59.500000Z 0>S 3\n"},
        {{253402300799, 0}, "6>s", 18446744073709551615ULL,
         "# 9999-12-31T23:59:59.000000Z 6>s 18446744073709551615\n"},
        {{253402300800, 0}, "0>7", 2, "# 10000-01-01T00:00:00.000000Z 0>7 2\n"},
        {{-62167219201, 0}, "0>7", 2, "# -0001-12-31T23:59:59.000000Z 0>7 2\n"},
    };
    for (const auto& r : cases)
        EXPECT_EQ(header(r.when, r.channel, r.len), r.line);
}

// Random instants from year 0 to 9999, against gmtime_r.
TEST(HexHeader, AsTheCalendarHasThem)
{
    std::mt19937_64 gen(5);
    // These are the first second of year 0 and the last of 9999, the range the model's header is
    // good for.
    std::uniform_int_distribution<std::int64_t> secs(-62167219200, 253402300799);
    std::uniform_int_distribution<long> ns(0, 999999999);
    for (int i = 0; i < 100000; ++i) {
        const timespec when{static_cast<time_t>(secs(gen)), ns(gen)};
        // The random shift of 0 to 63 spreads the lengths over few and many digits; unshifted
        // 64-bit values would nearly all have 19 or 20.
        const std::size_t len = gen() >> (gen() & 63);
        ASSERT_EQ(header(when, "0>7", len), hexmodel::header(when, "0>7", len)) << when.tv_sec;
    }
}

TEST(HexHeader, TooLittleRoomWritesNothing)
{
    const std::string whole = header({1797627600, 0}, "0>7", 6);
    char buf[64];
    for (std::size_t room = 0; room < whole.size(); ++room) {
        // Refilled for each size, so that a stray write is reported at the room that caused it.
        std::fill(std::begin(buf), std::end(buf), 'x');
        EXPECT_EQ(hexheader(buf, room, {1797627600, 0}, "0>7", 6), 0U);
        // The whole buffer is compared, including the part inside room: a header that does not fit
        // may not leave even a partial line.
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
    }
    // The line is 36 characters long, so rooms 0 to 35 are refused and exactly 36 is enough, with
    // no extra byte for a terminator.
    EXPECT_EQ(hexheader(buf, whole.size(), {1797627600, 0}, "0>7", 6), whole.size());
}

} // namespace
