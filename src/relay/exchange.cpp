#include "relay/exchange.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/settings.h"
#include "relay/capture.h"
#include "relay/fdpair.h"
#include "relay/modes.h"
#include "relay/pcap.h"
#include "relay/proxyhdr.h"
#include "relay/trace.h"

namespace {

result awaitinput(std::int32_t fd, idleclock& c)
{
    // A quiet wait shows the lines printed before it.
    const result tr = traceflush();
    if (!succeeded(tr))
        return tr;
    return waitone(fd, false, c, RC_SELECT);
}

// What a swallow string's read of `fd` that returned `n` (not "nothing
// yet") leaves, its records made: ok for bytes, which the caller compares;
// 6 for the end of the input; 3 for a failed read; or the ending signal
// that came while a record of bytes waited for room. On 6 the pcap shows
// the peer's bytes, its FIN or its reset. A failed read or the end came
// first: it is the result, and a signal that came while its record waited
// still ends farvik at the end of the run.
result swallowed(std::int32_t fd, const char* buf, ssize_t n)
{
    const bool six = fd == dstpair.in;
    if (n == -1) {
        const result r = fail(RC_READ);
        if (six)
            (void)pcapreset();
        return r;
    }
    if (n == 0) {
        if (six)
            (void)pcappeerfin();
        return failwith(RC_EOF, 0);
    }
    const auto got = static_cast<std::size_t>(n);
    const result r = capturerecord(six ? "6>s" : "0>S", buf, got);
    if (!succeeded(r) || !six)
        return r;
    return pcappeer(buf, got);
}

} // namespace

result swallow(std::int32_t fd, const char* want, std::uint64_t len, idleclock& c)
{
    // malloc(0) may return null without failing; an empty string needs no room.
    char* buf = static_cast<char*>(std::malloc(len));
    if (buf == nullptr && len != 0)
        return failwith(RC_NOMEM, 0);

    const bool terminal = isatty(fd) != 0;
    result r = ok;
    while (len != 0) {
        renonblock(fd, terminal);
        const ssize_t n = read(fd, buf, len);
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A swallow string may be long in coming (servers pause before
            // their banner on purpose); the wait must not cost a processor.
            r = awaitinput(fd, c);
            if (!succeeded(r))
                break;
            continue;
        }
        if (n != -1)
            moved(c);
        r = swallowed(fd, buf, n);
        // Bytes that do not match came before a signal that arrived while
        // their record waited: the mismatch is the run's failure.
        const auto got = static_cast<std::uint64_t>(n > 0 ? n : 0);
        if (n > 0 && std::memcmp(buf, want, got) != 0) {
            r = failwith(RC_NOMATCH, 0);
            break;
        }
        if (!succeeded(r))
            break;
        want += got;
        len -= got;
    }
    std::free(buf);
    return r;
}

namespace {

result greet(output& o, const char* text, idleclock& c)
{
    if (text == nullptr)
        return ok;
    const std::size_t len = std::strlen(text);
    const result r = sendall(o, text, len, c);
    if (!succeeded(r))
        return r;
    const bool to7 = o.fd == dstpair.out;
    const result cr = capturerecord(to7 ? "m>7" : "M>1", text, len);
    if (!succeeded(cr) || !to7)
        return cr;
    return pcaplocal(text, len);
}

result header(output& o, std::int32_t version, std::int32_t about, const char* channel, idleclock& c)
{
    if (version == 0)
        return ok;
    char buf[proxyroom];
    const std::size_t len = proxyheader(version, buf, about);
    const result r = sendall(o, buf, len, c);
    if (!succeeded(r))
        return r;
    const result cr = capturerecord(channel, buf, len);
    if (!succeeded(cr) || o.fd != dstpair.out)
        return cr;
    // The header of -p is on 6/7's connection: a segment from local.
    return pcaplocal(buf, len);
}

result expect(std::int32_t fd, const char* text, idleclock& c)
{
    if (text == nullptr)
        return ok;
    return swallow(fd, text, std::strlen(text), c);
}

} // namespace

result proxyheaders(output& srcout, output& dstout, std::int32_t srcin, std::int32_t dstin, idleclock& c)
{
    const result r = header(srcout, settings.proxysrc, dstin, "P>1", c);
    if (!succeeded(r))
        return r;
    return header(dstout, settings.proxydst, srcin, "p>7", c);
}

result exchange(output& srcout, output& dstout, std::int32_t srcin, std::int32_t dstin, idleclock& c)
{
    result r = greet(srcout, settings.greetsrc, c);
    if (succeeded(r))
        r = greet(dstout, settings.greetdst, c);
    if (succeeded(r))
        r = expect(srcin, settings.swallowsrc, c);
    if (succeeded(r))
        r = expect(dstin, settings.swallowdst, c);
    return r;
}
