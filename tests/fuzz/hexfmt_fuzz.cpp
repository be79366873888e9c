// The capture's formatter against the model of hexdump's rules. The input
// is a 21-byte head, then the record's bytes:
//
//   0-7    the record's offset (little-endian)
//   8-15   the header's seconds, folded into years 0 to 9999
//   16-19  its nanoseconds, folded below one second
//   20     after how many whole lines the record is cut in two calls, as
//          the capture cuts a large record into chunks
//
// Each call writes into a heap block of exactly the room it was promised,
// so that one byte too many is the sanitizer's finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hexmodel.h"
#include "relay/hexfmt.h"

namespace {

constexpr std::size_t headlen = 21;

std::uint64_t little(const std::uint8_t* p, int n)
{
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

std::string lines(const std::uint8_t* p, std::size_t len, std::uint64_t offset)
{
    char* out = static_cast<char*>(std::malloc(hexroom(len) + 1));
    const std::size_t n = hexlines(out, p, len, offset);
    if (n > hexroom(len))
        std::abort();
    std::string s(out, n);
    std::free(out);
    return s;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "hexfmt_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < headlen)
        return 0;
    const std::uint64_t offset = little(data, 8);
    constexpr std::int64_t first = -62167219200;   // 0000-01-01T00:00:00Z
    constexpr std::int64_t span = 253402300800 - first;
    const timespec when{static_cast<time_t>(first + static_cast<std::int64_t>(little(data + 8, 8) % span)),
                        static_cast<long>(little(data + 16, 4) % 1000000000)};
    const std::uint8_t* bytes = data + headlen;
    const std::size_t len = size - headlen;
    const std::string model = hexmodel::lines(std::string(reinterpret_cast<const char*>(bytes), len), offset);

    check(lines(bytes, len, offset) == model, "lines differ from the model");
    const std::size_t cut = std::min<std::size_t>(data[20] * std::size_t{16}, len / 16 * 16);
    check(lines(bytes, cut, offset) + lines(bytes + cut, len - cut, offset + cut) == model,
          "a record cut in two differs from it whole");

    const char* const channels[] = {"0>7", "6>1", "M>1", "m>7", "0>S", "6>s"};
    const char* channel = channels[data[20] % 6];
    const std::string want = hexmodel::header(when, channel, len);
    char* out = static_cast<char*>(std::malloc(want.size()));
    check(hexheader(out, want.size(), when, channel, len) == want.size() && std::memcmp(out, want.data(), want.size()) == 0,
          "header differs from the model");
    check(hexheader(out, want.size() - 1, when, channel, len) == 0, "header written into too little room");
    std::free(out);
    return 0;
}
