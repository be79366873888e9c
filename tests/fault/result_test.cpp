// The front end's error reporting, linked in directly: codes no operation
// of farvik produces (10, and 13 and above) cannot be reached through the
// binary.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "front/result.h"

namespace {

std::string withsys(const char* text, int err) { return std::string(text) + ": " + std::strerror(err); }

// Runs errreport with standard error sent to a temporary file; returns what
// it wrote and its result.
std::string capturereport(const char* phase, rcode code, int err, rcode& result)
{
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    if (tmp == nullptr)
        return "<tmpfile failed>";
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
    errno = err;
    result = errreport(phase, code);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[1024];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    std::fclose(tmp);
    return out;
}

TEST(ErrText, CodesAboveTwelveAreInternalErrorWithoutSystemText)
{
    for (const rcode code : {rcode{10}, rcode{13}, rcode{255}, rcode{0x7fffffff}, rcode{0x80000000},
                             rcode{0xffffffff}}) {
        errno = EBADF;
        EXPECT_STREQ(errtext(code), "INTERNAL ERROR") << "code " << code;
    }
}

TEST(ErrText, FlaggedCodeWithErrnoZeroStillCarriesTheSystemText)
{
    errno = 0;
    EXPECT_EQ(errtext(RC_SELECT), withsys("select() error", 0));
    errno = 0;
    EXPECT_EQ(errtext(RC_GETFL), withsys("fcntl(F_GETFL) error", 0));
}

TEST(ErrText, TakesErrnoAsItStandsAtTheCall)
{
    errno = EPIPE;
    EXPECT_EQ(errtext(RC_WRITE), withsys("write() error", EPIPE));
    errno = ENOSPC;
    EXPECT_EQ(errtext(RC_WRITE), withsys("write() error", ENOSPC));
}

TEST(ErrText, AShorterMessageLeavesNothingOfALongerOneBehind)
{
    errno = EIO;
    EXPECT_EQ(errtext(RC_READ), withsys("read() error", EIO));
    EXPECT_STREQ(errtext(RC_NOMATCH), "swallow string not matched");
    EXPECT_STREQ(errtext(RC_OK), "no error");
}

TEST(ErrText, TimeoutCarriesTheNoteOfTheWaitThatRanOut)
{
    notetimeout("nothing moved for 2.5 s, waiting to read 6");
    errno = EIO;
    EXPECT_STREQ(errtext(RC_TIMEOUT), "timed out: nothing moved for 2.5 s, waiting to read 6");
    // A wait that runs out after the first (the trace lines written last)
    // does not hide which wait ended the run.
    notetimeout("nothing moved for 1 s, waiting to write 2");
    EXPECT_STREQ(errtext(RC_TIMEOUT), "timed out: nothing moved for 2.5 s, waiting to read 6");
    notetimeout("");
    EXPECT_STREQ(errtext(RC_TIMEOUT), "timed out");
}

struct reportcase {
    const char* phase;
    rcode code;
    int err;
    std::string line;
    rcode result;
};

TEST(ErrReport, OneLineAndTheClampedCode)
{
    const reportcase rows[] = {
        {"init", RC_GETFL, EBADF, "farvik error: init: " + withsys("fcntl(F_GETFL) error", EBADF) + "\n", 7},
        {"init", RC_SETFL, EPERM, "farvik error: init: " + withsys("fcntl(F_SETFL) error", EPERM) + "\n", 8},
        {"init", RC_CAPTURE, EACCES, "farvik error: init: " + withsys("capture file error", EACCES) + "\n", 12},
        {"doit", RC_READ, ECONNRESET, "farvik error: doit: " + withsys("read() error", ECONNRESET) + "\n", 3},
        {"doit", RC_NOMATCH, EIO, "farvik error: doit: swallow string not matched\n", 9},
        {"doit", RC_SELECT, 0, "farvik error: doit: " + withsys("select() error", 0) + "\n", 5},
        {"doit", RC_EOF, EAGAIN, "farvik error: doit: no more to read\n", 6},
        {"close", RC_NOMEM, ENOMEM, "farvik error: close: out of memory\n", 1},
        {"doit", 10, EIO, "farvik error: doit: INTERNAL ERROR\n", 10},
        {"doit", 13, EIO, "farvik error: doit: INTERNAL ERROR\n", 10},
        {"init", 0xffffffff, EINTR, "farvik error: init: INTERNAL ERROR\n", 10},
    };
    for (const reportcase& t : rows) {
        rcode result = 12345;
        EXPECT_EQ(capturereport(t.phase, t.code, t.err, result), t.line) << "code " << t.code;
        EXPECT_EQ(result, t.result) << "code " << t.code;
    }
}

} // namespace
