// The command line: the input, split at NUL bytes, is argv after "farvik".
// parseoptions must agree with the small model below, written from the
// option rules and not from getopt: options end at the first operand or
// after "--"; letters cluster; an option that takes a value takes the rest
// of its word or else the next word, and the last value wins; an unknown
// letter, a missing value or a bad -b or -t value ends the parse as usage,
// whatever came before; -h asks for usage, with -V for both.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "front/options.h"

namespace {

constexpr int maxwords = 24;

struct outcome {
    request r;
    settingsrec s;
    int operand;  // index of the first operand
};

bool digits(const char* p, const char* end)
{
    for (; p != end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Saturates, so that any length of digits compares right.
std::uint64_t value(const char* p, const char* end)
{
    std::uint64_t v = 0;
    for (; p != end; ++p)
        v = v > 100000000000ULL ? v : v * 10 + static_cast<std::uint64_t>(*p - '0');
    return v;
}

bool piecemodel(const char* t, std::uint32_t& piece)
{
    const char* end = t + std::strlen(t);
    if (end == t || !digits(t, end))
        return false;
    const std::uint64_t v = value(t, end);
    if (v < 1 || v > maxpiece)
        return false;
    piece = static_cast<std::uint32_t>(v);
    return true;
}

// Seconds as [digits][.digits], one to three decimals after a point, at
// least one digit in all.
bool idlemodel(const char* t, std::uint32_t& ms)
{
    const char* end = t + std::strlen(t);
    const char* point = static_cast<const char*>(std::memchr(t, '.', static_cast<std::size_t>(end - t)));
    const char* wholeend = point != nullptr ? point : end;
    if (!digits(t, wholeend))
        return false;
    std::uint64_t frac = 0;
    if (point != nullptr) {
        const char* f = point + 1;
        const auto n = end - f;
        if (n < 1 || n > 3 || !digits(f, end))
            return false;
        frac = value(f, end);
        for (auto k = n; k < 3; ++k)
            frac *= 10;
    } else if (wholeend == t) {
        return false;
    }
    const std::uint64_t whole = value(t, wholeend);
    if (whole > maxidlems)
        return false;
    const std::uint64_t total = whole * 1000 + frac;
    if (total < 1 || total > maxidlems)
        return false;
    ms = static_cast<std::uint32_t>(total);
    return true;
}

bool takesvalue(char c) { return std::strchr("bdMmSst", c) != nullptr; }
bool isflag(char c) { return std::strchr("CEehkqrvV", c) != nullptr; }

outcome model(int argc, char** argv)
{
    outcome o{request::relay, settingsrec{}, 1};
    bool help = false;
    bool version = false;
    int i = 1;
    for (; i < argc; ++i) {
        char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (a[0] != '-' || a[1] == '\0')
            break;
        for (char* p = a + 1; *p != '\0'; ++p) {
            const char c = *p;
            if (isflag(c)) {
                switch (c) {
                case 'C': o.s.crlf = true; break;
                case 'E': o.s.traceerr = true; break;
                case 'e': o.s.endfirst = true; break;
                case 'h': help = true; break;
                case 'k': o.s.keepopen = true; break;
                case 'r': o.s.summary = true; break;
                case 'q': ++o.s.quiet; break;
                case 'v': ++o.s.verbosity; break;
                default: version = true; break;
                }
                continue;
            }
            if (!takesvalue(c))
                return {request::usage, o.s, i};
            char* v = p + 1;
            if (*v == '\0') {
                if (i + 1 >= argc)
                    return {request::usage, o.s, i};
                v = argv[++i];
            }
            switch (c) {
            case 'b':
                if (!piecemodel(v, o.s.piece))
                    return {request::usage, o.s, i};
                break;
            case 't':
                if (!idlemodel(v, o.s.idlems))
                    return {request::usage, o.s, i};
                break;
            case 'd': o.s.capture = v; break;
            case 'M': o.s.greetsrc = v; break;
            case 'm': o.s.greetdst = v; break;
            case 'S': o.s.swallowsrc = v; break;
            default: o.s.swallowdst = v; break;
            }
            break;
        }
    }
    o.operand = i;
    if (help)
        o.r = version ? request::versionusage : request::usage;
    else if (version)
        o.r = request::version;
    return o;
}

[[noreturn]] void disagree(const char* what)
{
    std::fprintf(stderr, "options: parseoptions and the model disagree on %s\n", what);
    std::abort();
}

void compare(const outcome& got, const outcome& want)
{
    if (got.r != want.r)
        disagree("the request");
    // After a usage outcome the values parsed so far are of no use to anyone.
    if (got.r == request::usage)
        return;
    const settingsrec& a = got.s;
    const settingsrec& b = want.s;
    if (a.verbosity != b.verbosity || a.quiet != b.quiet)
        disagree("a count (-v, -q)");
    if (a.greetsrc != b.greetsrc || a.greetdst != b.greetdst || a.swallowsrc != b.swallowsrc ||
        a.swallowdst != b.swallowdst)
        disagree("a text (-M, -m, -S, -s)");
    if (a.piece != b.piece || a.idlems != b.idlems)
        disagree("a value (-b, -t)");
    if (a.traceerr != b.traceerr || a.endfirst != b.endfirst || a.keepopen != b.keepopen || a.crlf != b.crlf ||
        a.summary != b.summary)
        disagree("a switch (-E, -e, -k, -C, -r)");
    if (a.capture != b.capture)
        disagree("the capture file (-d)");
    if (got.operand != want.operand)
        disagree("where the operands start");
    if (a.piece < 1 || a.piece > maxpiece || a.idlems > maxidlems)
        disagree("the range of -b or -t");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    static char name[] = "farvik";
    std::vector<char*> argv{name};
    for (std::size_t at = 0; at < size && argv.size() < maxwords; at += std::strlen(&text[at]) + 1)
        argv.push_back(&text[at]);
    const auto argc = static_cast<int>(argv.size());
    const std::vector<char*> given = argv;
    argv.push_back(nullptr);

    const outcome want = model(argc, argv.data());
    // Twice: the second parse must not depend on where the first stopped.
    for (int round = 0; round < 2; ++round) {
        outcome got{request::relay, settingsrec{}, 0};
        got.r = parseoptions(argc, argv.data(), got.s);
        got.operand = optind;
        compare(got, want);
        for (int k = 0; k < argc; ++k)
            if (argv[static_cast<std::size_t>(k)] != given[static_cast<std::size_t>(k)])
                disagree("the order of argv (it must not be permuted)");
    }
    return 0;
}
