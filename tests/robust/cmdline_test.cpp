// Random command lines against a small model of the getopt rules farvik
// follows (option string "b:hM:m:qS:s:vV", options end at the first operand,
// -b's text a piece size from 1 to 1048576 in decimal digits):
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
    std::optional<std::string> greet1, greet7, swallow0, swallow6, piece;
};

bool goodpiece(const std::string& t)
{
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(t);
    return v >= 1 && v <= 1048576;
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
            if (text == &p.piece && !goodpiece(*p.piece)) {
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
    static const char letters[] = "hqvVMmSsqvMmSsbbx-:+";
    static const std::vector<std::string> texts = {"hello", "", "-v", "-V", "-", "--", "x y", "-qq", "h\tq",
                                                   "1", "64", "1048576", "0", "1048577", "12x"};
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
    EXPECT_TRUE(ended(r, 0, "")) << what;
    EXPECT_EQ(harness::show(r.out7), harness::show(p.greet7.value_or("") + data0)) << what;
    // Trace lines wait in the stdout buffer until the direction into
    // descriptor 1 ends, so they follow the greeting and the relayed bytes.
    const std::string head = p.greet1.value_or("") + data6;
    if (p.quiet >= 2) {
        EXPECT_EQ(harness::show(r.out1), harness::show(head)) << what;
    } else {
        EXPECT_EQ(r.out1.substr(0, head.size()), head) << what << "\nstdout: " << harness::show(r.out1);
        EXPECT_TRUE(onlytracelines(r.out1.substr(std::min(head.size(), r.out1.size()))))
            << what << "\nstdout: " << harness::show(r.out1);
    }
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
