/*
 * Builds result values where an operation ends and later turns them into report text. The small
 * constructors only fill in fields; wording waits until reportline calls message, which spells out
 * timeouts that name descriptors and leaves the rest to errtext. Both format into the shared
 * errmsg, so a returned text must be used before the next is made, and never from two threads at
 * once.
 */
#include "base/result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by rcode, so the rows, like those of errflags, must keep the enum's order.
const char* const errtexts[RC_LAST + 1] = {
    "no error",
    "out of memory",
    "bad command-line arguments",
    "read() error",
    "write() error",
    "select() error",
    "no more to read",
    "fcntl(F_GETFL) error",
    "fcntl(F_SETFL) error",
    "swallow string not matched",
    "INTERNAL ERROR",
    "timed out",
    "capture file error",
};

const int errflags[RC_LAST + 1] = {0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1};

char errmsg[512];

// "read 0 and 6", "write 7", "read 1, 6 and 7".
constexpr std::size_t listmax = 96;

int listfds(char (&out)[listmax], std::uint32_t set, const char* verb)
{
    const std::size_t size = sizeof out;
    int fds[32];
    int count = 0;
    for (int fd = 0; fd < 32; ++fd)
        if ((set & (std::uint32_t{1} << fd)) != 0)
            fds[count++] = fd;
    if (count == 0) {
        out[0] = '\0';
        return 0;
    }
    int len = std::snprintf(out, size, "%s %d", verb, fds[0]);
    // snprintf returns the length it wanted, so a cut list makes len reach size; stopping there
    // keeps size - len from wrapping around.
    for (int i = 1; i < count && len > 0 && static_cast<std::size_t>(len) < size; ++i)
        len += std::snprintf(out + len, size - static_cast<std::size_t>(len), "%s%d",
                             i + 1 == count ? " and " : ", ", fds[i]);
    return len;
}

} // namespace

void seconds(char* out, std::size_t size, std::uint32_t ms)
{
    if (ms % 1000 == 0) {
        std::snprintf(out, size, "%u", ms / 1000);
        return;
    }
    // 2500 gives "2.500", then "2.5"; the remainder is not zero here, so a digit stops the
    // trimming before the point.
    int len = std::snprintf(out, size, "%u.%03u", ms / 1000, ms % 1000);
    while (len > 0 && out[len - 1] == '0')
        out[--len] = '\0';
}

// Reads errno at once: no call that may change it can come between the failure and this.
result fail(rcode code) { return {code, errno, 0, 0, 0, 0}; }

result failwith(rcode code, int err) { return {code, err, 0, 0, 0, 0}; }

result endedby(int sig) { return {RC_SIGNAL, 0, sig, 0, 0, 0}; }

result timedout(std::uint32_t rd, std::uint32_t wr) { return {RC_TIMEOUT, 0, 0, rd, wr, 0}; }

result ackstimedout(std::uint32_t ack) { return {RC_TIMEOUT, 0, 0, 0, 0, ack}; }

rcode clampcode(rcode code) { return code > RC_LAST ? RC_INTERNAL : code; }

const char* errtext(rcode code, int err)
{
    // RC_SIGNAL, 256, would index far past both tables; clamped, it reads row 10.
    code = clampcode(code);
    if (errflags[code] != 0)
        std::snprintf(errmsg, sizeof errmsg, "%s: %s", errtexts[code], std::strerror(err));
    else
        std::snprintf(errmsg, sizeof errmsg, "%s", errtexts[code]);
    return errmsg;
}

const char* message(const result& r, std::uint32_t limitms)
{
    // A timeout with no descriptor bits has no wait to name and gets the plain text.
    if (r.code != RC_TIMEOUT || (r.rd == 0 && r.wr == 0 && r.ack == 0))
        return errtext(r.code, r.err);
    char limit[32];
    seconds(limit, sizeof limit, limitms);
    if (r.ack != 0) {
        char peers[listmax];
        listfds(peers, r.ack, "on");
        std::snprintf(errmsg, sizeof errmsg, "%s: nothing moved for %s s, waiting for the peer to acknowledge what was sent %s",
                      errtexts[RC_TIMEOUT], limit, peers);
        return errmsg;
    }
    char reading[listmax];
    char writing[listmax];
    listfds(reading, r.rd, "read");
    listfds(writing, r.wr, "write");
    std::snprintf(errmsg, sizeof errmsg, "%s: nothing moved for %s s, waiting to %s%s%s", errtexts[RC_TIMEOUT],
                  limit, reading, reading[0] != '\0' && writing[0] != '\0' ? " and to " : "", writing);
    return errmsg;
}

std::size_t reportline(char* out, std::size_t size, const char* phase, const result& r, std::uint32_t limitms)
{
    const int n = std::snprintf(out, size, "farvik error: %s: %s\n", phase, message(r, limitms));
    if (n < 0)
        return 0;
    // A message cut to fit keeps its newline: the line stays a line.
    if (static_cast<std::size_t>(n) >= size) {
        // With size 640 the newline goes to 638, before the NUL at 639; size must be at least 2.
        out[size - 2] = '\n';
        return size - 1;
    }
    return static_cast<std::size_t>(n);
}
