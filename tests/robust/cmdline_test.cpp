// Random command lines against the model of the option rules in
// optionmodel.h: each run must give the usage text and status 2, the
// version lines and 0, or a relay that carries both directions, and never
// a crash.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "optionmodel.h"
#include "texts.h"

namespace {

using optionmodel::ask;
using texts::usage;

// What the usage outcome of m writes on 2: the refusal line of a bad value
// first.
std::string usageerr(const optionmodel::line& m)
{
    return m.refused != 0 ? texts::refusal(m.refused, m.refusedvalue) + usage : usage;
}

// The model's reading of args, the arguments after "farvik"; its texts
// point into args.
optionmodel::line model(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"farvik"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return optionmodel::parse(static_cast<int>(argv.size()), argv.data());
}

std::optional<std::string> text(const char* t)
{
    return t != nullptr ? std::optional<std::string>(t) : std::nullopt;
}

std::string textor(const char* t) { return t != nullptr ? t : ""; }

// Pieces command lines are made of: option clusters (with letters that are
// not options among them), texts, operands, and the two special arguments.
std::vector<std::string> randomargs(std::mt19937& gen)
{
    static const char letters[] = "hqvVMmSsqvMmSsbbttEeCkrdPpLlKwx-:+Z1";
    // The good limits are long enough that no run reaches them. Every text
    // may name a capture file: the runs are made in a directory of their own.
    static const std::vector<std::string> texts = {"hello", "", "-v", "-V", "-", "--", "x y", "-qq", "h\tq",
                                                   "1", "64", "0000000064", "00", "1048576", "0", "1048577",
                                                   "12x", "30", "99.5", "2147483.647", ".500", "0.000", "5.",
                                                   "5s", "1.2345", "2147483.648", "-5", "2", "3", "01", "1k",
                                                   "64K", "0k", "1024g", "1025g", "1g", "7m", "1kk", "32767",
                                                   "32768"};
    static const std::vector<std::string> loose = {"op", "-", "--", "", "-V", "-h", "-q", "-qq", "-vV", "-M", "-d",
                                                   "-P", "-w"};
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

// What is left of s once every whole trace line of the relay is taken out,
// wherever it stands: on descriptor 1 trace lines and relayed bytes come in
// no set order.
std::string withouttrace(const std::string& s)
{
    static const std::regex line(
        "(selloop, src=\\(0, 1\\), dst = \\(6, 7\\)|selloop: loop, left = [12]|"
        "selloop: select\\(\\) returned [12]|xfer, in = (0, out = 7|6, out = 1)|xfer: read [0-9]+|"
        "xfer: out of the loop, n = (-1|0))\n");
    return std::regex_replace(s, line, "");
}

// The summary line of -r that must end err, taken off it; its counts must
// be the relayed bytes.
void takesummary(std::string& err, std::size_t to7, std::size_t to1, const std::string& what)
{
    static const std::regex summary("farvik: ([0-9]+) bytes 0>7, ([0-9]+) bytes 6>1, [0-9]+\\.[0-9]{3} s, status 0\n$");
    std::smatch m;
    if (!std::regex_search(err, m, summary)) {
        ADD_FAILURE() << what << ": no summary line\nstderr: " << harness::show(err);
        return;
    }
    EXPECT_EQ(m[1].str(), std::to_string(to7)) << what;
    EXPECT_EQ(m[2].str(), std::to_string(to1)) << what;
    err.erase(static_cast<std::size_t>(m.position(0)));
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
    const optionmodel::line m = model(args);
    // A capture file that cannot be opened ends the run with its own status
    // before anything is relayed; that is the capture's case, not the rules'.
    if (m.r == ask::relay && ((m.capture != nullptr && *m.capture == '\0') || (m.pcap != nullptr && *m.pcap == '\0')))
        return;
    // A rate this low makes the run last seconds; the rate's suite has it.
    if (m.r == ask::relay && ((m.ratesrc != 0 && m.ratesrc < 1024) || (m.ratedst != 0 && m.ratedst < 1024)))
        return;
    harness::setup s;
    s.args = args;
    const std::string data0 = "from zero";
    const std::string data6 = "from six";
    const harness::result r = m.r == ask::relay
        ? harness::run(s, textor(m.swallowsrc) + data0, textor(m.swallowdst) + data6)
        : harness::run(s);

    // A crash stops the whole run of lines: the ones after it would only
    // repeat it.
    ASSERT_TRUE(r.st.exited) << what << ": signal " << r.st.sig << (r.st.timedout ? " (timed out)" : "");
    switch (m.r) {
    case ask::usage:
        EXPECT_TRUE(ended(r, 2, usageerr(m))) << what;
        EXPECT_EQ(r.out1, "") << what;
        EXPECT_EQ(r.out7, "") << what;
        return;
    case ask::version:
    case ask::versionusage: {
        const bool help = m.r == ask::versionusage;
        checkversionlines(r.out1, m.verbosity, what);
        EXPECT_TRUE(ended(r, help ? 2 : 0, help ? usage : "")) << what;
        EXPECT_EQ(r.out7, "") << what;
        return;
    }
    case ask::relay: break;
    }
    ASSERT_TRUE(r.st.exited && r.st.code == 0) << what << "\nstderr: " << harness::show(r.err);
    // The PROXY headers about pipes, then the greetings: what each output
    // gets before the relayed bytes.
    const std::string greet7 = (m.proxydst != 0 ? texts::proxyunknown(m.proxydst) : "") + textor(m.greetdst);
    const std::string greet1 = (m.proxysrc != 0 ? texts::proxyunknown(m.proxysrc) : "") + textor(m.greetsrc);
    const bool traced = m.quiet < 2;
    const std::string got1 = traced && !m.traceerr ? withouttrace(r.out1) : r.out1;
    std::string err = r.err;
    if (m.summary)
        takesummary(err, r.out7.size() - std::min(r.out7.size(), greet7.size()),
                    got1.size() - std::min(got1.size(), greet1.size()), what);
    if (m.traceerr && traced) {
        EXPECT_EQ(withouttrace(err), "") << what << "\nstderr: " << harness::show(r.err);
    } else {
        EXPECT_EQ(err, "") << what;
    }
    const std::string head7 = greet7 + data0;
    const std::string head1 = greet1 + data6;
    if (!m.endfirst) {
        EXPECT_TRUE(r.out7 == head7) << what << "\n7: " << harness::show(r.out7);
        EXPECT_TRUE(got1 == head1) << what << "\n1: " << harness::show(r.out1);
        return;
    }
    // With -e the input that ends second may be left unread: its direction
    // carries its greeting and a part of its bytes, the other all of them.
    auto part = [](const std::string& got, const std::string& head, const std::string& greet) {
        return got.size() >= greet.size() && head.compare(0, got.size(), got) == 0;
    };
    EXPECT_TRUE(part(r.out7, head7, greet7)) << what << "\n7: " << harness::show(r.out7);
    EXPECT_TRUE(part(got1, head1, greet1)) << what << "\n1: " << harness::show(r.out1);
    EXPECT_TRUE(r.out7 == head7 || got1 == head1) << what << ": neither direction is whole\n1: "
                                                  << harness::show(r.out1) << "\n7: " << harness::show(r.out7);
}

// The model itself, on lines whose outcome is known.
TEST(CommandLineModel, KnownLines)
{
    for (const char* bad : {"-x", "-Z", "-1", "-qx", "-q1", "--x", "-d", "-qd", "-b"})
        EXPECT_EQ(model({bad}).r, ask::usage) << bad;
    EXPECT_EQ(model({"-V", "-M"}).r, ask::usage);
    EXPECT_EQ(model({"op", "-x"}).r, ask::relay);
    EXPECT_EQ(model({"--", "-x"}).r, ask::relay);
    EXPECT_EQ(model({"-", "-V"}).r, ask::relay);
    EXPECT_EQ(text(model({"-M", "-v"}).greetsrc), "-v");
    EXPECT_EQ(model({"-M", "-v"}).verbosity, 0);
    EXPECT_EQ(text(model({"-qMtext", "-V"}).greetsrc), "text");
    EXPECT_EQ(model({"-qMtext", "-V"}).r, ask::version);
    EXPECT_EQ(text(model({"-M", ""}).greetsrc), "");
    EXPECT_EQ(text(model({"-Ma", "-Mb"}).greetsrc), "b");
    EXPECT_EQ(model({"-vvV"}).verbosity, 2);
    EXPECT_EQ(model({"-hV"}).r, ask::versionusage);
    EXPECT_EQ(model({"-qb64", "-V"}).piece, 64U);
    EXPECT_EQ(model({"-qb64", "-V"}).r, ask::version);
    EXPECT_EQ(model({"-b", "0", "-V"}).r, ask::usage);
    EXPECT_EQ(model({"-b1048577"}).r, ask::usage);
    EXPECT_EQ(model({"op", "-b0"}).r, ask::relay);
    EXPECT_EQ(model({"-b", "-V"}).r, ask::usage);
    // Leading zeros are digits like any other; the value is what counts.
    EXPECT_EQ(model({"-b", "0000000064"}).piece, 64U);
    EXPECT_EQ(model({"-b00001048576"}).piece, 1048576U);
    EXPECT_EQ(model({"-b", "00"}).r, ask::usage);
    EXPECT_EQ(model({"-b", "0001048577"}).r, ask::usage);
    EXPECT_EQ(model({"-qt30", "-V"}).idlems, 30000U);
    EXPECT_EQ(model({"-qt30", "-V"}).r, ask::version);
    EXPECT_TRUE(model({"-Ee"}).traceerr);
    EXPECT_TRUE(model({"-Ee"}).endfirst);
    const optionmodel::line kcr = model({"-kCr"});
    EXPECT_TRUE(kcr.keepopen && kcr.crlf && kcr.summary && kcr.r == ask::relay);
    EXPECT_EQ(text(model({"-dV"}).capture), "V");
    EXPECT_EQ(model({"-dV"}).r, ask::relay);
    EXPECT_EQ(text(model({"-d", "-V"}).capture), "-V");
    EXPECT_EQ(text(model({"-kd", "cap", "-V"}).capture), "cap");
    EXPECT_EQ(model({"-kd", "cap", "-V"}).r, ask::version);
    for (const char* good : {"30", "0.5", ".5", "2.25", "0.001", "2147483.647", "007", "1.000"})
        EXPECT_EQ(model({"-t", good}).r, ask::relay) << good;
    for (const char* bad : {"0", "0.000", "", "-1", "+5", " 5", "5 ", "5s", "0x10", "5.", ".", "1.2345",
                            "2147483.648", "99999999999999999999", "-V"})
        EXPECT_EQ(model({"-t", bad}).r, ask::usage) << bad;

    // -P and -p: the version, nothing else.
    EXPECT_EQ(model({"-P", "2"}).proxysrc, 2);
    EXPECT_EQ(model({"-qp1"}).proxydst, 1);
    EXPECT_EQ(model({"-P1", "-P2"}).proxysrc, 2);
    for (const char* bad : {"0", "3", "01", "12", "", "v1", "1 "})
        EXPECT_EQ(model({"-p", bad}).r, ask::usage) << bad;
    // -L and -l: bytes per second, with a suffix in either case.
    const std::pair<const char*, std::uint64_t> rates[] = {
        {"1", 1}, {"1k", 1024}, {"64K", 65536}, {"7m", 7340032}, {"1G", 1073741824}, {"1024g", 1099511627776},
        {"1099511627776", 1099511627776}, {"00000000000000000000000001k", 1024}, {"1048576M", 1099511627776}};
    for (const auto& [t, v] : rates) {
        EXPECT_EQ(model({"-L", t}).ratesrc, v) << t;
        EXPECT_EQ(model({"-l", t}).ratedst, v) << t;
    }
    for (const char* bad : {"0", "0k", "", "k", "1kk", "1t", "1.5k", "1 k", "-1", "1025g", "1099511627777",
                            "1048577m", "k1", "99999999999999999999"})
        EXPECT_EQ(model({"-l", bad}).r, ask::usage) << bad;
    // -K: whole seconds.
    EXPECT_EQ(model({"-K", "32767"}).keepalive, 32767U);
    EXPECT_EQ(model({"-K0001"}).keepalive, 1U);
    for (const char* bad : {"0", "32768", "", "1s", "1.5", "-5"})
        EXPECT_EQ(model({"-K", bad}).r, ask::usage) << bad;
    // -w: a text like -d's.
    EXPECT_EQ(text(model({"-ww", "-V"}).pcap), "w");
    EXPECT_EQ(model({"-ww", "-V"}).r, ask::version);

    // Only a bad value is refused, and the line names the text refused.
    const std::vector<std::string> joined = {"-qL0k", "-x"};
    const optionmodel::line j = model(joined);
    EXPECT_EQ(j.refused, 'L');
    EXPECT_EQ(text(j.refusedvalue), "0k");
    EXPECT_EQ(model({"-V", "-K", "0"}).refused, 'K');
    for (const std::vector<std::string>& bare :
         {std::vector<std::string>{"-x", "-b0"}, {"-h"}, {"-b"}, {"-P"}, {"-hx"}, {"-V", "-M"}})
        EXPECT_EQ(model(bare).refused, 0) << bare[0];
    EXPECT_EQ(model({"op", "-b0"}).refused, 0);
}

// The runs are made in a directory of their own, where the capture files
// that the command lines name land.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/farvik-cmdline-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        scratch = dir;
        char* here = getcwd(nullptr, 0);
        ASSERT_NE(here, nullptr);
        home = here;
        std::free(here);
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override
    {
        if (!home.empty()) {
            EXPECT_EQ(chdir(home.c_str()), 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    std::string scratch;
    std::string home;
};

TEST_F(CommandLine, RandomLinesFollowTheGetoptRules)
{
    std::mt19937 gen(20260611);
    int relays = 0, usages = 0, versions = 0;
    for (int n = 0; n < 300; ++n) {
        const std::vector<std::string> args = randomargs(gen);
        const ask a = model(args).r;
        (a == ask::relay ? relays : a == ask::usage ? usages : versions) += 1;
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
