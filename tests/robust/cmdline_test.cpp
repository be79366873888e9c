// Random command lines against a small model of the getopt rules farvik
// follows (option string "b:EehM:m:qS:s:t:vV", options end at the first
// operand, -b's text a piece size from 1 to 1048576 in decimal digits, -t's
// seconds from 0.001 to 2147483.647 with at most three decimals):
// each run must give the usage text and status 2, the version lines and 0,
// or a relay that carries both directions, and never a crash.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "texts.h"

namespace {

using texts::usage;

struct parsed {
    bool bad = false;
    bool help = false;
    bool version = false;
    int verbosity = 0;
    int quiet = 0;
    bool traceerr = false;  // -E
    bool endfirst = false;  // -e
    std::optional<std::string> greet1, greet7, swallow0, swallow6, piece, limit;
};

bool goodpiece(const std::string& t)
{
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(t);
    return v >= 1 && v <= 1048576;
}

// Digits, then a point and one to three more, or only the point and them;
// zero is no limit.
bool goodlimit(const std::string& t)
{
    static const std::regex form("([0-9]*)(\\.([0-9]{1,3}))?");
    std::smatch m;
    if (!std::regex_match(t, m, form) || (m[1].length() == 0 && !m[2].matched))
        return false;
    const std::string whole = m[1].str();
    const std::string frac = (m[3].str() + "000").substr(0, 3);
    if (whole.find_first_not_of('0') != std::string::npos && whole.size() - whole.find_first_not_of('0') > 7)
        return false;
    const unsigned long long ms = (whole.empty() ? 0ULL : std::stoull(whole)) * 1000 + std::stoull(frac);
    return ms >= 1 && ms <= 2147483647ULL;
}

// POSIX getopt as farvik uses it, written from the rules rather than from
// any implementation.
parsed model(const std::vector<std::string>& args)
{
    parsed p;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& a = args[i];
        if (a == "--")
            break;
        if (a.size() < 2 || a[0] != '-')
            break;
        for (std::size_t j = 1; j < a.size(); ++j) {
            std::optional<std::string>* text = nullptr;
            switch (a[j]) {
            case 'h': p.help = true; continue;
            case 'V': p.version = true; continue;
            case 'v': ++p.verbosity; continue;
            case 'q': ++p.quiet; continue;
            case 'E': p.traceerr = true; continue;
            case 'e': p.endfirst = true; continue;
            case 't': text = &p.limit; break;
            case 'M': text = &p.greet1; break;
            case 'm': text = &p.greet7; break;
            case 'S': text = &p.swallow0; break;
            case 's': text = &p.swallow6; break;
            case 'b': text = &p.piece; break;
            default: p.bad = true; return p;
            }
            if (j + 1 < a.size()) {
                *text = a.substr(j + 1);
            } else if (i + 1 < args.size()) {
                *text = args[++i];
            } else {
                p.bad = true;
                return p;
            }
            if ((text == &p.piece && !goodpiece(*p.piece)) || (text == &p.limit && !goodlimit(*p.limit))) {
                p.bad = true;
                return p;
            }
            break;
        }
        ++i;
    }
    return p;
}

// Pieces command lines are made of: option clusters (with letters that are
// not options among them), texts, operands, and the two special arguments.
std::vector<std::string> randomargs(std::mt19937& gen)
{
    static const char letters[] = "hqvVMmSsqvMmSsbbttEex-:+";
    // The good limits are long enough that no run reaches them.
    static const std::vector<std::string> texts = {"hello", "", "-v", "-V", "-", "--", "x y", "-qq", "h\tq",
                                                   "1", "64", "1048576", "0", "1048577", "12x",
                                                   "30", "99.5", "2147483.647", ".500", "0.000", "5.", "5s",
                                                   "1.2345", "2147483.648", "-5"};
    static const std::vector<std::string> loose = {"op", "-", "--", "", "-V", "-h", "-q", "-qq", "-vV", "-M"};
    auto pick = [&gen](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); };

    std::vector<std::string> args;
    const std::size_t count = pick(7);
    for (std::size_t k = 0; k < count; ++k) {
        switch (pick(5)) {
        case 0:
        case 1: {
            std::string a = "-";
            const std::size_t n = 1 + pick(3);
            for (std::size_t l = 0; l < n; ++l)
                a += letters[pick(sizeof letters - 1)];
            if (pick(3) == 0)
                a += texts[pick(texts.size())];
            args.push_back(a);
            break;
        }
        case 2: args.push_back(texts[pick(texts.size())]); break;
        default: args.push_back(loose[pick(loose.size())]); break;
        }
    }
    return args;
}

std::string showargs(const std::vector<std::string>& args)
{
    std::ostringstream o;
    o << "farvik";
    for (const std::string& a : args)
        o << " '" << harness::show(a) << "'";
    return o.str();
}

// Every line of s is a trace line of the relay.
bool onlytracelines(const std::string& s)
{
    static const std::regex line(
        "selloop, src=\\(0, 1\\), dst = \\(6, 7\\)|selloop: loop, left = [12]|"
        "selloop: select\\(\\) returned [12]|xfer, in = (0, out = 7|6, out = 1)|xfer: read [0-9]+|"
        "xfer: out of the loop, n = (-1|0)");
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t nl = s.find('\n', pos);
        if (nl == std::string::npos || !std::regex_match(s.substr(pos, nl - pos), line))
            return false;
        pos = nl + 1;
    }
    return true;
}

// How much of `head` descriptor 1 carries: its bytes are a prefix of it,
// followed only by trace lines when `traced`, else by nothing. npos when
// they are not.
std::size_t relayedprefix(const std::string& out, const std::string& head, bool traced)
{
    for (std::size_t k = std::min(out.size(), head.size()) + 1; k-- > 0;) {
        if (out.compare(0, k, head, 0, k) != 0)
            continue;
        const std::string rest = out.substr(k);
        if (traced ? onlytracelines(rest) : rest.empty())
            return k;
    }
    return std::string::npos;
}

void checkversionlines(const std::string& out, int verbosity, const std::string& what)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    const std::size_t want = verbosity == 0 ? 1 : verbosity == 1 ? 2 : 3;
    ASSERT_EQ(lines.size(), want) << what << "\nstdout: " << harness::show(out);
    EXPECT_EQ(out.back(), '\n') << what;
    EXPECT_EQ(lines[0], "farvik v1.0") << what;
    if (want > 1) {
        EXPECT_EQ(lines[1].rfind("Built on ", 0), 0U) << what;
    }
    if (want > 2) {
        EXPECT_EQ(lines[2].rfind("Compiler: GNU C ", 0), 0U) << what;
    }
}

void checkone(const std::vector<std::string>& args)
{
    const std::string what = showargs(args);
    const parsed p = model(args);
    harness::setup s;
    s.args = args;
    const std::string data0 = "from zero";
    const std::string data6 = "from six";
    const bool relays = !p.bad && !p.help && !p.version;
    const harness::result r = relays
        ? harness::run(s, p.swallow0.value_or("") + data0, p.swallow6.value_or("") + data6)
        : harness::run(s);

    // A crash stops the whole run of lines: the ones after it would only
    // repeat it.
    ASSERT_TRUE(r.st.exited) << what << ": signal " << r.st.sig << (r.st.timedout ? " (timed out)" : "");
    if (p.bad) {
        EXPECT_TRUE(ended(r, 2, usage)) << what;
        EXPECT_EQ(r.out1, "") << what;
        EXPECT_EQ(r.out7, "") << what;
        return;
    }
    if (p.version) {
        checkversionlines(r.out1, p.verbosity, what);
        EXPECT_TRUE(ended(r, p.help ? 2 : 0, p.help ? usage : "")) << what;
        EXPECT_EQ(r.out7, "") << what;
        return;
    }
    if (p.help) {
        EXPECT_TRUE(ended(r, 2, usage)) << what;
        EXPECT_EQ(r.out1, "") << what;
        return;
    }
    ASSERT_TRUE(r.st.exited && r.st.code == 0) << what << "\nstderr: " << harness::show(r.err);
    const bool traced = p.quiet < 2;
    if (p.traceerr) {
        EXPECT_TRUE(traced ? onlytracelines(r.err) : r.err.empty()) << what << "\nstderr: " << harness::show(r.err);
    } else {
        EXPECT_EQ(r.err, "") << what;
    }
    // Trace lines wait in their buffer until the direction into descriptor 1
    // ends, so they follow the greeting and the relayed bytes.
    const std::string head7 = p.greet7.value_or("") + data0;
    const std::string head1 = p.greet1.value_or("") + data6;
    const bool tracedonone = traced && !p.traceerr;
    // With -e the input that ends second may be left unread: its direction
    // carries its greeting and a part of its bytes, the other all of them.
    const std::size_t got1 = relayedprefix(r.out1, head1, tracedonone);
    const bool whole7 = r.out7 == head7;
    const bool prefix7 = head7.compare(0, r.out7.size(), r.out7) == 0 && r.out7.size() >= p.greet7.value_or("").size();
    if (!p.endfirst) {
        EXPECT_TRUE(whole7) << what << "\n7: " << harness::show(r.out7);
        EXPECT_EQ(got1, head1.size()) << what << "\n1: " << harness::show(r.out1);
        return;
    }
    EXPECT_TRUE(prefix7) << what << "\n7: " << harness::show(r.out7);
    EXPECT_NE(got1, std::string::npos) << what << "\n1: " << harness::show(r.out1);
    EXPECT_GE(got1 == std::string::npos ? 0 : got1, p.greet1.value_or("").size()) << what;
    EXPECT_TRUE(whole7 || got1 == head1.size()) << what << ": neither direction is whole\n1: "
                                               << harness::show(r.out1) << "\n7: " << harness::show(r.out7);
}

// The model itself, on lines whose outcome is known.
TEST(CommandLineModel, KnownLines)
{
    EXPECT_TRUE(model({"-x"}).bad);
    EXPECT_TRUE(model({"-V", "-M"}).bad);
    EXPECT_TRUE(model({"-qx"}).bad);
    EXPECT_FALSE(model({"op", "-x"}).bad);
    EXPECT_FALSE(model({"--", "-x"}).bad);
    EXPECT_FALSE(model({"-", "-V"}).version);
    EXPECT_EQ(model({"-M", "-v"}).greet1, "-v");
    EXPECT_EQ(model({"-M", "-v"}).verbosity, 0);
    EXPECT_EQ(model({"-qMtext", "-V"}).greet1, "text");
    EXPECT_TRUE(model({"-qMtext", "-V"}).version);
    EXPECT_EQ(model({"-M", ""}).greet1, "");
    EXPECT_EQ(model({"-Ma", "-Mb"}).greet1, "b");
    EXPECT_EQ(model({"-vvV"}).verbosity, 2);
    EXPECT_EQ(model({"-qb64", "-V"}).piece, "64");
    EXPECT_TRUE(model({"-qb64", "-V"}).version);
    EXPECT_TRUE(model({"-b", "0", "-V"}).bad);
    EXPECT_TRUE(model({"-b"}).bad);
    EXPECT_TRUE(model({"-b1048577"}).bad);
    EXPECT_FALSE(model({"op", "-b0"}).bad);
    EXPECT_EQ(model({"-b", "-V"}).version, false);
    EXPECT_EQ(model({"-qt30", "-V"}).limit, "30");
    EXPECT_TRUE(model({"-qt30", "-V"}).version);
    EXPECT_TRUE(model({"-Ee"}).traceerr);
    EXPECT_TRUE(model({"-Ee"}).endfirst);
    for (const char* good : {"30", "0.5", ".5", "2.25", "0.001", "2147483.647", "007", "1.000"})
        EXPECT_FALSE(model({"-t", good}).bad) << good;
    for (const char* bad : {"0", "0.000", "", "-1", "+5", " 5", "5 ", "5s", "0x10", "5.", ".", "1.2345",
                            "2147483.648", "99999999999999999999", "-V"})
        EXPECT_TRUE(model({"-t", bad}).bad) << bad;
}

TEST(CommandLine, RandomLinesFollowTheGetoptRules)
{
    std::mt19937 gen(20260611);
    int relays = 0, usages = 0, versions = 0;
    for (int n = 0; n < 300; ++n) {
        const std::vector<std::string> args = randomargs(gen);
        const parsed p = model(args);
        (p.bad || p.help ? usages : p.version ? versions : relays) += 1;
        checkone(args);
        if (testing::Test::HasFatalFailure())
            return;
    }
    // The mix must cover all three outcomes for the run to mean much.
    EXPECT_GT(relays, 30);
    EXPECT_GT(usages, 30);
    EXPECT_GT(versions, 10);
}

} // namespace
