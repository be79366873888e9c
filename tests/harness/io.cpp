/*
 * Reads and writes one descriptor under a time limit. Each function but quiet() turns its
 * milliseconds into a fixed end time first, so that retries and partial transfers do not stretch
 * the limit. The readers loop over readsome(), which reduces a poll and a read to a count, 0 or
 * -1, and they return whatever arrived before the stop.
 */
#include "harness/io.h"

#include <algorithm>
#include <poll.h>
#include <unistd.h>

#include "harness/internal.h"

namespace harness {

using internal::clock;
using internal::msleft;

namespace {

// Reads whatever is there within the deadline; returns the count, 0 at EOF,
// -1 on timeout or error.
ssize_t readsome(int fd, char* buf, std::size_t cap, clock::time_point end)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Past the end time msleft() gives 0, and poll still looks once, so bytes already waiting
        // are delivered.
        const int r = poll(&p, 1, msleft(end));
        if (r == 0)
            return -1;
        if (r == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const ssize_t n = read(fd, buf, cap);
        if (n == -1 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A reset connection, or a terminal whose slave side has gone.
        if (n == -1 && (errno == ECONNRESET || errno == EIO))
            return 0;
        return n;
    }
}

} // namespace

bool send(int fd, const std::string& bytes, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, msleft(end)) <= 0)
            return false;
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the bytes; the next round goes on from there.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readall(int fd, int deadline_ms, bool* eof)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string got;
    char buf[65536];
    bool ended = false;
    for (;;) {
        const ssize_t n = readsome(fd, buf, sizeof buf, end);
        if (n <= 0) {
            // Only 0 is a true end; a timeout and an error both leave this false.
            ended = n == 0;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (eof != nullptr)
        *eof = ended;
    return got;
}

std::string readn(int fd, std::size_t n, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        // Asking only for what is missing leaves later bytes in the channel for the next call. For
        // n = 70000, a full first read of 65536 leaves 4464 to ask for.
        const std::size_t want = std::min(sizeof buf, n - got.size());
        const ssize_t r = readsome(fd, buf, want, end);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

std::string readuntil(int fd, const std::string& needle, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string got;
    char buf[4096];
    // The search covers everything read so far, so a needle split across two reads is found; an
    // empty one matches before any read.
    while (got.find(needle) == std::string::npos) {
        const ssize_t r = readsome(fd, buf, sizeof buf, end);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

bool quiet(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

} // namespace harness
