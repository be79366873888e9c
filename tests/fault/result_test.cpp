// The front end's error reporting, linked in directly: codes no operation
// of farvik produces (10, and 13 and above) cannot be reached through the
// binary.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/result.h"

namespace {

// Takes the system's wording from strerror at run time, so the expected texts don't depend on one
// C library's phrasing. An err of 0 gets a text too, which the select() rows rely on.
std::string withsys(const char* text, int err) { return std::string(text) + ": " + std::strerror(err); }

TEST(ErrText, CodesAboveTwelveAreInternalErrorWithoutSystemText)
{
    // 10 is a gap among the lower codes and 13 the first value above them. The last two have the
    // top bit set: compared as signed 32-bit numbers they would be negative and slip under a limit
    // of 12.
    for (const rcode code : {rcode{10}, rcode{13}, rcode{255}, rcode{0x7fffffff}, rcode{0x80000000},
                             rcode{0xffffffff}}) {
        // EBADF is passed so that any system text wrongly appended would break the match.
        EXPECT_STREQ(errtext(code, EBADF), "INTERNAL ERROR") << "code " << code;
    }
}

TEST(ErrText, FlaggedCodeCarriesTheErrorItWasGivenWhateverErrnoIsNow)
{
    // errno differs from both errors passed below, so a text built from errno would show.
    errno = EIO;
    EXPECT_EQ(errtext(RC_SELECT, 0), withsys("select() error", 0));
    EXPECT_EQ(errtext(RC_WRITE, EPIPE), withsys("write() error", EPIPE));
    // A failure carries the errno of its own call, not of what ran after it.
    errno = 0;
    const result r = failwith(RC_WRITE, ENOSPC);
    EXPECT_STREQ(message(r, 0), withsys("write() error", ENOSPC).c_str());
    errno = EBADF;
    // fail() is given no error, so it has to pick up errno during the call; the EIO set afterwards
    // must not reach the message.
    const result f = fail(RC_READ);
    errno = EIO;
    EXPECT_STREQ(message(f, 0), withsys("read() error", EBADF).c_str());
}

TEST(ErrText, AShorterMessageLeavesNothingOfALongerOneBehind)
{
    // The order matters: the longer text comes first, so leftovers in reused storage would show in
    // the next two. RC_NOMATCH also has to ignore the EIO it is given.
    EXPECT_EQ(errtext(RC_READ, EIO), withsys("read() error", EIO));
    EXPECT_STREQ(errtext(RC_NOMATCH, EIO), "swallow string not matched");
    EXPECT_STREQ(errtext(RC_OK, 0), "no error");
}

struct timeoutcase {
    // rd and wr are bit sets in which bit n stands for descriptor n, so 1u << 6 is descriptor 6.
    std::uint32_t rd, wr, limitms;
    const char* want;
};

TEST(ErrText, TimeoutSaysWhichWaitRanOutAndTheLimitAsGiven)
{
    // Milliseconds become seconds without trailing zeros: 2500 gives 2.5, 120 gives 0.12, 1000
    // gives 1. With no descriptor set, the limit is left out as well.
    const timeoutcase rows[] = {
        {1u << 6, 0, 2500, "timed out: nothing moved for 2.5 s, waiting to read 6"},
        {(1u << 0) | (1u << 6), 0, 1000, "timed out: nothing moved for 1 s, waiting to read 0 and 6"},
        {0, 1u << 7, 1, "timed out: nothing moved for 0.001 s, waiting to write 7"},
        {1u << 6, 1u << 1, 120, "timed out: nothing moved for 0.12 s, waiting to read 6 and to write 1"},
        {0, (1u << 1) | (1u << 2) | (1u << 7), 2147483647,
         "timed out: nothing moved for 2147483.647 s, waiting to write 1, 2 and 7"},
        {0, 0, 1000, "timed out"},
    };
    for (const timeoutcase& t : rows)
        EXPECT_STREQ(message(timedout(t.rd, t.wr), t.limitms), t.want);
    // The wait at the end for the peers to acknowledge what they were sent.
    EXPECT_STREQ(message(ackstimedout(1u << 7), 500),
                 "timed out: nothing moved for 0.5 s, waiting for the peer to acknowledge what was sent on 7");
    EXPECT_STREQ(message(ackstimedout((1u << 1) | (1u << 7)), 2000),
                 "timed out: nothing moved for 2 s, waiting for the peer to acknowledge what was sent on 1 and 7");
}

struct reportcase {
    const char* phase;
    rcode code;
    int err;
    // Whole expected line, newline included; result below is the code after clampcode().
    std::string line;
    rcode result;
};

TEST(ErrReport, OneLineTheClampedCodeAndCutToFitWithItsNewline)
{
    // The results are plain numbers, so renumbering a code fails here. RC_NOMATCH and RC_EOF get
    // an error that must stay out of the line.
    const reportcase rows[] = {
        {"init", RC_GETFL, EBADF, "farvik error: init: " + withsys("fcntl(F_GETFL) error", EBADF) + "\n", 7},
        {"init", RC_SETFL, EPERM, "farvik error: init: " + withsys("fcntl(F_SETFL) error", EPERM) + "\n", 8},
        {"init", RC_CAPTURE, EACCES, "farvik error: init: " + withsys("capture file error", EACCES) + "\n", 12},
        {"doit", RC_READ, ECONNRESET, "farvik error: doit: " + withsys("read() error", ECONNRESET) + "\n", 3},
        {"doit", RC_NOMATCH, EIO, "farvik error: doit: swallow string not matched\n", 9},
        {"doit", RC_SELECT, 0, "farvik error: doit: " + withsys("select() error", 0) + "\n", 5},
        {"doit", RC_EOF, EAGAIN, "farvik error: doit: no more to read\n", 6},
        {"doit", 10, EIO, "farvik error: doit: INTERNAL ERROR\n", 10},
        {"doit", 13, EIO, "farvik error: doit: INTERNAL ERROR\n", 10},
        {"init", 0xffffffff, EINTR, "farvik error: init: INTERNAL ERROR\n", 10},
    };
    for (const reportcase& t : rows) {
        char line[640];
        const std::size_t len = reportline(line, sizeof line, t.phase, failwith(t.code, t.err), 0);
        EXPECT_EQ(std::string(line, len), t.line) << "code " << t.code;
        EXPECT_EQ(clampcode(t.code), t.result) << "code " << t.code;
    }
    // The cut line has 23 characters: 20 of prefix, "sw" and the newline, one less than the
    // buffer's 24.
    char small[24];
    const std::size_t len = reportline(small, sizeof small, "doit", failwith(RC_NOMATCH, 0), 0);
    EXPECT_EQ(std::string(small, len), "farvik error: doit: sw\n");
}

} // namespace
