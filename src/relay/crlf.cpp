/*
 * Copies a piece run by run between LFs, adding a CR before an LF unless the stream's preceding
 * byte was one.
 */
#include "relay/crlf.h"

#include <cstring>

std::size_t tocrlf(char* out, const char* in, std::size_t len, bool& lastcr)
{
    if (len == 0)
        return 0;
    char* o = out;
    const char* p = in;
    const char* const end = in + len;
    bool aftercr = lastcr;
    // Lines are copied whole; only the byte before each LF decides.
    while (p != end) {
        const auto left = static_cast<std::size_t>(end - p);
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', left));
        const char* stop = lf != nullptr ? lf : end;
        const auto run = static_cast<std::size_t>(stop - p);
        std::memcpy(o, p, run);
        o += run;
        // An empty run keeps the earlier value: with lastcr true, a piece that starts with LF gets
        // no second CR.
        if (run != 0)
            aftercr = p[run - 1] == '\r';
        if (lf == nullptr)
            break;
        if (!aftercr)
            *o++ = '\r';
        *o++ = '\n';
        aftercr = false;
        p = lf + 1;
    }
    lastcr = in[len - 1] == '\r';
    return static_cast<std::size_t>(o - out);
}
