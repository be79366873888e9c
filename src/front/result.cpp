/*
 * Builds the message of a result code and prints it on standard error. Text and timeout detail sit
 * in static buffers shared by all callers.
 */
#include "front/result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by code, as is errflags: a new code needs an entry at the same place in both.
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
char timeoutdetail[128];

rcode clamp(rcode code) { return code > RC_LAST ? RC_INTERNAL : code; }

} // namespace

const char* errtext(rcode code)
{
    // Clamped before indexing, so 13 reads entry 10.
    code = clamp(code);
    if (errflags[code] != 0)
        std::snprintf(errmsg, sizeof errmsg, "%s: %s", errtexts[code], std::strerror(errno));
    else if (code == RC_TIMEOUT && timeoutdetail[0] != '\0')
        std::snprintf(errmsg, sizeof errmsg, "%s: %s", errtexts[code], timeoutdetail);
    else
        std::snprintf(errmsg, sizeof errmsg, "%s", errtexts[code]);
    return errmsg;
}

rcode errreport(const char* phase, rcode code)
{
    code = clamp(code);
    // errtext runs before fprintf starts writing, so the output cannot disturb the errno it
    // reports.
    std::fprintf(stderr, "farvik error: %s: %s\n", phase, errtext(code));
    return code;
}

void notetimeout(const char* detail)
{
    if (timeoutdetail[0] == '\0' || detail[0] == '\0')
        std::snprintf(timeoutdetail, sizeof timeoutdetail, "%s", detail);
}

rcode finish() { return RC_OK; }
