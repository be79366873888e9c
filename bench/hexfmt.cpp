// farvik-hexfmt: the least a capture in hexdump -C lines can cost, the
// yardstick of the benchmark's capture wiring.
//
//   farvik-hexfmt bytes file
//
// Formats `bytes` pseudo-random bytes, taken in 64 KiB pieces with the
// offset running on, as the lines hexdump -C prints (without its `*` lines
// and its final offset line), and writes each piece's lines to `file` (made
// anew) in one write. Prints what it did and how fast on 1; the benchmark
// times it from outside.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece = 65536;
constexpr std::size_t linebytes = 16;
// "00000000  " + 16 * "xx " + one more space + " |" + 16 + "|\n"
constexpr std::size_t linechars = 10 + 3 * linebytes + 1 + 2 + linebytes + 2;

constexpr char hex[] = "0123456789abcdef";

// The line of `n` bytes at `offset` (n at most 16); returns its end. A short
// line is padded so that its text column lines up with the others. Built
// for each length, so that the compiler unrolls the loops of full lines.
template <std::size_t n>
char* formatline(char* o, std::uint64_t offset, const unsigned char* b)
{
    for (int k = 7; k >= 0; --k) {
        o[k] = hex[offset & 15];
        offset >>= 4;
    }
    o += 8;
    *o++ = ' ';
    *o++ = ' ';
    for (std::size_t k = 0; k < linebytes; ++k) {
        *o++ = k < n ? hex[b[k] >> 4] : ' ';
        *o++ = k < n ? hex[b[k] & 15] : ' ';
        *o++ = ' ';
        if (k == 7)
            *o++ = ' ';
    }
    *o++ = ' ';
    *o++ = '|';
    for (std::size_t k = 0; k < n; ++k)
        *o++ = b[k] >= 0x20 && b[k] < 0x7f ? static_cast<char>(b[k]) : '.';
    *o++ = '|';
    *o++ = '\n';
    return o;
}

// The last line of a piece whose length is not a multiple of 16.
char* shortline(char* o, std::uint64_t offset, const unsigned char* b, std::size_t n)
{
    char* (*const lines[linebytes])(char*, std::uint64_t, const unsigned char*) = {
        formatline<0>,  formatline<1>,  formatline<2>,  formatline<3>, formatline<4>,  formatline<5>,
        formatline<6>,  formatline<7>,  formatline<8>,  formatline<9>, formatline<10>, formatline<11>,
        formatline<12>, formatline<13>, formatline<14>, formatline<15>};
    return lines[n](o, offset, b);
}

bool writeall(int fd, const char* p, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

double seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

unsigned char in[piece];
char out[piece / linebytes * linechars];

} // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    const unsigned long long bytes = argc == 3 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc != 3 || *end != '\0') {
        std::fprintf(stderr, "usage: farvik-hexfmt bytes file\n");
        return 2;
    }
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
        std::fprintf(stderr, "farvik-hexfmt: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::uint32_t x = 2463534242u;
    for (unsigned char& b : in) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }

    const double t0 = seconds();
    for (std::uint64_t off = 0; off < bytes;) {
        const std::size_t len = static_cast<std::size_t>(bytes - off < piece ? bytes - off : piece);
        char* o = out;
        std::size_t l = 0;
        for (; l + linebytes <= len; l += linebytes)
            o = formatline<linebytes>(o, off + l, in + l);
        if (l < len)
            o = shortline(o, off + l, in + l, len - l);
        if (!writeall(fd, out, static_cast<std::size_t>(o - out))) {
            std::fprintf(stderr, "farvik-hexfmt: write: %s\n", std::strerror(errno));
            return 1;
        }
        off += len;
    }
    const double s = seconds() - t0;
    close(fd);
    std::printf("%llu bytes in %.3f s: %.0f MB/s of input\n", bytes, s, static_cast<double>(bytes) / s / 1e6);
    return 0;
}
