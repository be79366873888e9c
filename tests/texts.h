#ifndef FARVIK_TESTS_TEXTS_H
#define FARVIK_TESTS_TEXTS_H

// The texts farvik prints, built the way a reader of its output sees them.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace texts {

inline const std::string usage =
    "usage: farvik [-hqVv]\n"
    "\t-h\tprint this help text and exit;\n"
    "\t-q\tquiet operation; multiple -q's make it even more quiet;\n"
    "\t-V\tprint version information and exit;\n"
    "\t-v\tverbose operation; multiple -v's increase verbosity level.\n";

// The line before the usage text when the value `value` of option `opt` is
// refused: what the option allows, as the manual says it. A value longer
// than 64 bytes is shown cut, with "...".
inline std::string refusal(char opt, const std::string& value)
{
    const char* allowed = "";
    switch (opt) {
    case 'b': allowed = "the piece size is a whole number of bytes from 1 to 1048576"; break;
    case 't':
        allowed = "the idle limit is a number of seconds from 0.001 to 2147483.647, with at most three decimals";
        break;
    case 'P':
    case 'p': allowed = "the PROXY header version is 1 or 2"; break;
    case 'L':
    case 'l':
        allowed = "the rate is a whole number of bytes per second from 1 to 1024g, with an optional suffix "
                  "k, m or g (times 1024, 1024^2, 1024^3; either case)";
        break;
    case 'K': allowed = "the keep-alive time is a whole number of seconds from 1 to 32767"; break;
    default: break;
    }
    const std::string shown = value.size() > 64 ? value.substr(0, 64) + "..." : value;
    return std::string("farvik: -") + opt + " " + shown + ": " + allowed + "\n";
}

// The PROXY header about a descriptor that is no connected TCP socket:
// version 1's UNKNOWN line, version 2's LOCAL command with no addresses.
inline std::string proxyunknown(int version)
{
    if (version == 1)
        return "PROXY UNKNOWN\r\n";
    return std::string("\r\n\r\n\0\r\nQUIT\n\x20\0\0\0", 16);
}

// The one line of an error report.
inline std::string report(const std::string& phase, const std::string& message)
{
    return "farvik error: " + phase + ": " + message + "\n";
}

// A report whose text carries the system's text for err.
inline std::string report(const std::string& phase, const std::string& message, int err)
{
    return report(phase, message + ": " + std::strerror(err));
}

// The reports of the opening exchange that carry no system text.
inline const std::string nomem = report("doit", "out of memory");
inline const std::string nomatch = report("doit", "swallow string not matched");
inline const std::string nomore = report("doit", "no more to read");

// The report of a run stopped by -t: `limit` as farvik prints it, `waits`
// such as "read 0 and 6" or "read 6 and to write 7".
inline std::string timedout(const std::string& limit, const std::string& waits)
{
    return report("doit", "timed out: nothing moved for " + limit + " s, waiting to " + waits);
}

// The report of a run whose end waited under -t for the peer on `fds`
// (such as "7") to acknowledge what farvik had sent it.
inline std::string ackedout(const std::string& limit, const std::string& fds)
{
    return report("doit", "timed out: nothing moved for " + limit +
                              " s, waiting for the peer to acknowledge what was sent on " + fds);
}

// Trace lines.
inline std::string selloop() { return "selloop, src=(0, 1), dst = (6, 7)\n"; }
inline std::string loop(int left) { return "selloop: loop, left = " + std::to_string(left) + "\n"; }
inline std::string selected(int n) { return "selloop: select() returned " + std::to_string(n) + "\n"; }
inline std::string xfer(int in, int out)
{
    return "xfer, in = " + std::to_string(in) + ", out = " + std::to_string(out) + "\n";
}
inline std::string read(int n) { return "xfer: read " + std::to_string(n) + "\n"; }
inline std::string outofloop(int n) { return "xfer: out of the loop, n = " + std::to_string(n) + "\n"; }

// One pass that finds `bytes` waiting and then the end of its input: reads
// of a whole piece until less is left.
inline std::string drainpass(int in, int out, std::size_t bytes, std::size_t piece = 512)
{
    std::string t = xfer(in, out);
    for (; bytes >= piece; bytes -= piece)
        t += read(static_cast<int>(piece));
    if (bytes > 0)
        t += read(static_cast<int>(bytes));
    return t + outofloop(0);
}

// The whole trace of a run whose two inputs hold n0 and n6 bytes and then
// their end from the start: one select sees both.
inline std::string endedrun(std::size_t n0 = 0, std::size_t n6 = 0)
{
    return selloop() + loop(2) + selected(2) + drainpass(0, 7, n0) + drainpass(6, 1, n6);
}

// What a trace says about the bytes read from each input.
struct tracesum {
    std::size_t read0 = 0;
    std::size_t read6 = 0;
    std::string bad;  // the first line that is not a whole trace line
};

// A read line above `piece` bytes is not a whole trace line.
inline tracesum parsetrace(const std::string& text, std::size_t piece = 512)
{
    tracesum t;
    std::istringstream lines(text);
    int in = -1;
    int a = 0;
    int b = 0;
    for (std::string l; std::getline(lines, l);) {
        char tail = 0;
        if (l == "selloop, src=(0, 1), dst = (6, 7)" ||
            std::sscanf(l.c_str(), "selloop: loop, left = %d%c", &a, &tail) == 1 ||
            std::sscanf(l.c_str(), "selloop: select() returned %d%c", &a, &tail) == 1 ||
            std::sscanf(l.c_str(), "xfer: out of the loop, n = %d%c", &a, &tail) == 1 ||
            std::sscanf(l.c_str(), "xfer: wait %d%c", &a, &tail) == 1)
            continue;
        if (std::sscanf(l.c_str(), "xfer, in = %d, out = %d%c", &a, &b, &tail) == 2) {
            in = a;
            continue;
        }
        if (std::sscanf(l.c_str(), "xfer: read %d%c", &a, &tail) == 1 && a > 0 &&
            static_cast<std::size_t>(a) <= piece) {
            (in == 0 ? t.read0 : t.read6) += static_cast<std::size_t>(a);
            continue;
        }
        if (t.bad.empty())
            t.bad = l;
    }
    if (!text.empty() && text.back() != '\n' && t.bad.empty())
        t.bad = "(cut last line)";
    return t;
}

} // namespace texts

#endif
