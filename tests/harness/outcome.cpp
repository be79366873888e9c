/*
 * Compares a run's status, and where asked its stderr, with what the test expects and gives a
 * gtest result. On a mismatch told() puts what really happened into the message.
 */
#include "harness/outcome.h"

#include <cstring>

#include "harness/bytes.h"

namespace harness {

namespace {

std::string told(const status& st)
{
    // Tested first because a status can have signaled set as well, and the deadline is then the
    // real cause.
    if (st.timedout)
        return "was killed at the deadline";
    if (st.signaled)
        return "was killed by signal " + std::to_string(st.sig) + " (" + strsignal(st.sig) + ")";
    if (st.exited)
        return "exited with " + std::to_string(st.code);
    // None of the flags is set, as in a status nobody has filled in.
    return "was never waited for";
}

bool exitedwith(const status& st, int code) { return st.exited && !st.timedout && st.code == code; }

} // namespace

::testing::AssertionResult ended(const status& st, int code)
{
    if (exitedwith(st, code))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the run " << told(st) << ", not with " << code;
}

::testing::AssertionResult ended(const result& r, int code, const std::string& err)
{
    // Both must match, and the message shows both whichever of them differed.
    if (exitedwith(r.st, code) && r.err == err)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the run " << told(r.st) << "; want exit status " << code
                                         << "\n  stderr: \"" << show(r.err) << "\"\n    want: \"" << show(err)
                                         << "\"";
}

::testing::AssertionResult killedby(const status& st, int sig)
{
    if (st.signaled && !st.timedout && st.sig == sig)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the run " << told(st) << ", not killed by signal " << sig << " ("
                                         << strsignal(sig) << ")";
}

} // namespace harness
