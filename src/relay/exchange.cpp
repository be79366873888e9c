#include "relay/exchange.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "front/settings.h"
#include "relay/capture.h"
#include "relay/fdpair.h"
#include "relay/sendall.h"

rcode swallow(std::int32_t fd, const char* want, std::uint64_t len, idleclock& c)
{
    // malloc(0) may return null without failing; an empty string needs no room.
    char* buf = static_cast<char*>(std::malloc(len));
    if (buf == nullptr && len != 0)
        return RC_NOMEM;

    rcode code = RC_OK;
    while (len != 0) {
        const ssize_t n = read(fd, buf, len);
        if (n == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                code = RC_READ;
                break;
            }
            // A swallow string may be long in coming (servers pause before
            // their banner on purpose); the wait must not cost a processor.
            code = waitone(fd, false, c, RC_SELECT);
            if (code != RC_OK)
                break;
            continue;
        }
        moved(c);
        if (n == 0) {
            code = RC_EOF;
            break;
        }
        const auto got = static_cast<std::uint64_t>(n);
        capturerecord(fd == srcpair.in ? "0>S" : "6>s", buf, got);
        if (std::memcmp(buf, want, got) != 0) {
            code = RC_NOMATCH;
            break;
        }
        want += got;
        len -= got;
    }

    // free() must not disturb the read's errno that the report will show.
    const int saved = errno;
    std::free(buf);
    errno = saved;
    return code;
}

namespace {

rcode greet(std::int32_t fd, const char* text, idleclock& c)
{
    if (text == nullptr)
        return RC_OK;
    const rcode code = sendall(fd, text, std::strlen(text), c);
    if (code == RC_OK)
        capturerecord(fd == srcpair.out ? "M>1" : "m>7", text, std::strlen(text));
    return code;
}

rcode expect(std::int32_t fd, const char* text, idleclock& c)
{
    if (text == nullptr)
        return RC_OK;
    return swallow(fd, text, std::strlen(text), c);
}

} // namespace

rcode exchange(const fdpair& src, const fdpair& dst, idleclock& c)
{
    rcode code = greet(src.out, settings.greetsrc, c);
    if (code == RC_OK)
        code = greet(dst.out, settings.greetdst, c);
    if (code == RC_OK)
        code = expect(src.in, settings.swallowsrc, c);
    if (code == RC_OK)
        code = expect(dst.in, settings.swallowdst, c);
    return code;
}
