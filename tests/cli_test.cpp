// The command line: usage text, version lines, operands, option texts, and
// the init phase that prepares descriptors 0 and 6.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "texts.h"

using harness::wire;

namespace {

using args = std::vector<std::string>;

// The command line as a reader of a log wants it: blanks between the
// arguments, '' for an empty one, control and high bytes escaped.
std::string joined(const args& a)
{
    std::string s;
    for (const std::string& x : a)
        s += (s.empty() ? "" : " ") + (x.empty() ? std::string("''") : harness::show(x));
    return s;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Runs to the end and also reports whether descriptors 0 and 6 were left
// non-blocking.
struct flagged {
    harness::result r;
    bool nonblock0 = false;
    bool nonblock6 = false;
};

flagged runflagged(harness::setup s, const std::string& in0 = "", const std::string& in6 = "")
{
    s.keepinputs = true;
    harness::child c = harness::start(s);
    flagged f;
    f.r = harness::collect(c, in0, in6);
    f.nonblock0 = c.copy0 != -1 && harness::nonblocking(c.copy0);
    f.nonblock6 = c.copy6 != -1 && harness::nonblocking(c.copy6);
    harness::release(c);
    return f;
}

// --- Usage text: -h and every command line that cannot be parsed. ---

struct usagecase {
    const char* name;
    args a;
    char opt = 0;             // a refused value: its option, and the text
    std::string value = {};   // named on the line before the usage
};

void PrintTo(const usagecase& x, std::ostream* os) { *os << joined(x.a); }

class Usage : public ::testing::TestWithParam<usagecase> {};

TEST_P(Usage, FiveLinesOnStderrStatusTwoAndNothingElse)
{
    const usagecase& uc = GetParam();
    harness::setup s;
    s.args = uc.a;
    const flagged f = runflagged(s);
    const std::string line = uc.opt != 0 ? texts::refusal(uc.opt, uc.value) : "";
    EXPECT_TRUE(ended(f.r, 2, line + texts::usage));
    EXPECT_EQ(f.r.out1, "") << harness::show(f.r.out1);
    EXPECT_EQ(f.r.out7, "");
    EXPECT_FALSE(f.nonblock0) << "the relay's preparation ran";
    EXPECT_FALSE(f.nonblock6) << "the relay's preparation ran";
}

INSTANTIATE_TEST_SUITE_P(
    HelpAndBadLines, Usage,
    ::testing::Values(
        // help, alone and among other options or before an operand
        usagecase{"HelpAlone", {"-h"}}, usagecase{"HelpTwice", {"-hh"}}, usagecase{"HelpThenQuiet", {"-hq"}}, usagecase{"QuietThenHelp", {"-qh"}}, usagecase{"VerboseThenHelp", {"-vh"}}, usagecase{"HelpThenDoubleDash", {"-h", "--"}},
        usagecase{"HelpThenOperand", {"-h", "x"}}, usagecase{"HelpAfterQuietTwice", {"-qq", "-h"}},
        // letters not in the option string
        usagecase{"UnknownLetter", {"-x"}}, usagecase{"UnknownLetterAfterQuiet", {"-q", "-x"}}, usagecase{"QuestionMark", {"-?"}}, usagecase{"Colon", {"-:"}}, usagecase{"Plus", {"-+"}}, usagecase{"DoubleDashWithLetter", {"--x"}},
        // a bad letter before or after -V: no version line
        usagecase{"UnknownLetterAfterVersionInCluster", {"-Vx"}}, usagecase{"UnknownLetterBeforeVersionInCluster", {"-xV"}}, usagecase{"UnknownLetterAfterVersion", {"-V", "-x"}}, usagecase{"UnknownLetterBeforeVersion", {"-x", "-V"}}, usagecase{"UnknownLetterAfterVersionAndVerbose", {"-V", "-vx"}},
        usagecase{"UnknownLetterAfterHelp", {"-hx"}},
        // a text option as the last argument
        usagecase{"GreetOneWithoutText", {"-M"}}, usagecase{"GreetSevenWithoutText", {"-m"}}, usagecase{"SwallowZeroWithoutText", {"-S"}}, usagecase{"SwallowSixWithoutText", {"-s"}}, usagecase{"GreetOneWithoutTextAfterVersion", {"-V", "-M"}}, usagecase{"GreetOneWithoutTextInCluster", {"-qqM"}},
        usagecase{"SwallowSixWithoutTextAfterVersion", {"-V", "-s"}}, usagecase{"SwallowZeroWithoutTextAfterHelp", {"-h", "-S"}},
        // a bad piece size, or none; help after a good one
        usagecase{"PieceEmpty", {"-b", ""}, 'b', ""}, usagecase{"PieceZero", {"-b", "0"}, 'b', "0"},
        usagecase{"PieceOneTooMany", {"-b", "1048577"}, 'b', "1048577"}, usagecase{"PieceHuge", {"-b", "99999999999999999999999"}, 'b', "99999999999999999999999"},
        usagecase{"PieceSuffix", {"-b", "4k"}, 'b', "4k"}, usagecase{"PieceTrailingJunk", {"-b", "12x"}, 'b', "12x"},
        usagecase{"PieceNegative", {"-b", "-1"}, 'b', "-1"}, usagecase{"PiecePlus", {"-b", "+5"}, 'b', "+5"},
        usagecase{"PieceLeadingBlank", {"-b", " 5"}, 'b', " 5"}, usagecase{"PieceTrailingBlank", {"-b", "5 "}, 'b', "5 "},
        usagecase{"PieceHex", {"-b", "0x10"}, 'b', "0x10"}, usagecase{"PieceWithoutValue", {"-qq", "-b"}},
        usagecase{"BadPieceBeforeVersion", {"-b", "0", "-V"}, 'b', "0"}, usagecase{"BadPieceAfterVersion", {"-V", "-b0"}, 'b', "0"},
        usagecase{"HelpAfterAGoodPiece", {"-b", "100", "-h"}},
        // a bad idle limit, or none
        usagecase{"LimitZero", {"-t", "0"}, 't', "0"}, usagecase{"LimitZeroWithDecimals", {"-t", "0.000"}, 't', "0.000"},
        usagecase{"LimitEmpty", {"-t", ""}, 't', ""}, usagecase{"LimitNegative", {"-t", "-1"}, 't', "-1"},
        usagecase{"LimitPlus", {"-t", "+5"}, 't', "+5"}, usagecase{"LimitLeadingBlank", {"-t", " 5"}, 't', " 5"},
        usagecase{"LimitTrailingBlank", {"-t", "5 "}, 't', "5 "}, usagecase{"LimitSuffix", {"-t", "5s"}, 't', "5s"},
        usagecase{"LimitHex", {"-t", "0x10"}, 't', "0x10"}, usagecase{"LimitPointWithoutDecimals", {"-t", "5."}, 't', "5."},
        usagecase{"LimitPointAlone", {"-t", "."}, 't', "."}, usagecase{"LimitFourDecimals", {"-t", "1.2345"}, 't', "1.2345"},
        usagecase{"LimitFourDecimalsOfZeros", {"-t", "1.0000"}, 't', "1.0000"}, usagecase{"LimitExponent", {"-t", "1e3"}, 't', "1e3"},
        usagecase{"LimitComma", {"-t", "0,5"}, 't', "0,5"}, usagecase{"LimitOneTooMany", {"-t", "2147483.648"}, 't', "2147483.648"},
        usagecase{"LimitHuge", {"-t", "99999999999999999999999"}, 't', "99999999999999999999999"}, usagecase{"LimitTwoPoints", {"-t", "1.2.3"}, 't', "1.2.3"},
        usagecase{"LimitWithoutValue", {"-qq", "-t"}}, usagecase{"BadLimitBeforeVersion", {"-t", "0", "-V"}, 't', "0"},
        usagecase{"BadLimitJoinedAfterGoodOne", {"-t", "5", "-t0"}, 't', "0"},
        // a bad PROXY header version, or none
        usagecase{"ProxyZero", {"-P", "0"}, 'P', "0"}, usagecase{"ProxyThree", {"-P", "3"}, 'P', "3"},
        usagecase{"ProxyLeadingZero", {"-P", "01"}, 'P', "01"}, usagecase{"ProxyNamed", {"-P", "v2"}, 'P', "v2"},
        usagecase{"ProxyEmpty", {"-P", ""}, 'P', ""}, usagecase{"ProxyTrailingBlank", {"-P", "1 "}, 'P', "1 "},
        usagecase{"ProxyBoth", {"-P", "12"}, 'P', "12"}, usagecase{"ProxyJoined", {"-qP3"}, 'P', "3"},
        usagecase{"ProxyToSevenNegative", {"-p", "-1"}, 'p', "-1"}, usagecase{"ProxyToSevenText", {"-p", "two"}, 'p', "two"},
        usagecase{"ProxyToSevenAfterGoodOne", {"-P", "2", "-p0"}, 'p', "0"},
        usagecase{"ProxyWithoutValue", {"-P"}}, usagecase{"ProxyToSevenWithoutValue", {"-qqp"}},
        // a bad rate, or none
        usagecase{"RateZero", {"-L", "0"}, 'L', "0"}, usagecase{"RateZeroKilo", {"-L", "0k"}, 'L', "0k"},
        usagecase{"RateSuffixAlone", {"-L", "k"}, 'L', "k"}, usagecase{"RateTwoSuffixes", {"-L", "1kk"}, 'L', "1kk"},
        usagecase{"RateUnknownSuffix", {"-L", "1t"}, 'L', "1t"}, usagecase{"RateDecimals", {"-L", "1.5k"}, 'L', "1.5k"},
        usagecase{"RateBlankBeforeSuffix", {"-L", "1 k"}, 'L', "1 k"}, usagecase{"RateNegative", {"-L", "-1"}, 'L', "-1"},
        usagecase{"RateEmpty", {"-L", ""}, 'L', ""}, usagecase{"RateGigaOneTooMany", {"-L", "1025g"}, 'L', "1025g"},
        usagecase{"RateOneTooMany", {"-L", "1099511627777"}, 'L', "1099511627777"},
        usagecase{"RateMegaOneTooMany", {"-l", "1048577M"}, 'l', "1048577M"},
        usagecase{"RateHuge", {"-l", "99999999999999999999999k"}, 'l', "99999999999999999999999k"},
        usagecase{"RateToSevenSuffixFirst", {"-l", "k1"}, 'l', "k1"}, usagecase{"RateToSevenJoined", {"-ql0"}, 'l', "0"},
        usagecase{"RateWithoutValue", {"-L"}}, usagecase{"RateToSevenWithoutValue", {"-q", "-l"}},
        // a bad keep-alive time, or none
        usagecase{"KeepAliveZero", {"-K", "0"}, 'K', "0"}, usagecase{"KeepAliveOneTooMany", {"-K", "32768"}, 'K', "32768"},
        usagecase{"KeepAliveSuffix", {"-K", "10s"}, 'K', "10s"}, usagecase{"KeepAliveDecimals", {"-K", "1.5"}, 'K', "1.5"},
        usagecase{"KeepAliveEmpty", {"-K", ""}, 'K', ""}, usagecase{"KeepAliveNegative", {"-K", "-5"}, 'K', "-5"},
        usagecase{"KeepAliveHuge", {"-K", "99999999999999999999999"}, 'K', "99999999999999999999999"},
        usagecase{"KeepAliveWithoutValue", {"-K"}}, usagecase{"PcapWithoutValue", {"-qqw"}},
        // the first thing wrong decides: a refused value before -h, -V or an
        // unknown letter gets its line; one after them is never parsed
        usagecase{"HelpBeforeABadPiece", {"-h", "-b", "0"}, 'b', "0"},
        usagecase{"BadRateBeforeUnknownLetter", {"-L", "0", "-x"}, 'L', "0"},
        usagecase{"UnknownLetterBeforeBadRate", {"-x", "-L", "0"}},
        usagecase{"BadKeepAliveAfterVersionInCluster", {"-VK0"}, 'K', "0"},
        // a long value is shown cut, and what is allowed whole
        usagecase{"LongValueCut", {"-b", std::string(200, '7')}, 'b', std::string(200, '7')},
        usagecase{"ValueOfSixtyFourBytesWhole", {"-K", std::string(64, '9')}, 'K', std::string(64, '9')}),
    rows::named{});

// --- Version lines. ---

struct versioncase {
    const char* name;
    args a;
    int lines;  // 1: version line; 2: and build line; 3: and compiler line
    bool help;  // -h given as well: usage after the lines, status 2
};

void PrintTo(const versioncase& x, std::ostream* os) { *os << joined(x.a); }

class Version : public ::testing::TestWithParam<versioncase> {};

const char* const months = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";

TEST_P(Version, LinesByVerbosity)
{
    const versioncase& vc = GetParam();
    harness::setup s;
    s.args = vc.a;
    const flagged f = runflagged(s);
    SCOPED_TRACE(joined(vc.a));
    EXPECT_TRUE(ended(f.r, vc.help ? 2 : 0, vc.help ? texts::usage : ""));
    EXPECT_FALSE(f.nonblock0);
    EXPECT_FALSE(f.nonblock6);

    ASSERT_EQ(f.r.out1.back(), '\n') << harness::show(f.r.out1);
    const std::vector<std::string> got = lines(f.r.out1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(vc.lines)) << harness::show(f.r.out1);
    EXPECT_EQ(got[0], "farvik v1.0");
    if (vc.lines >= 2) {
        // Single blanks: no padding of a one-digit day.
        const std::regex build(std::string("Built on ") + months +
                               " [1-9][0-9]? [0-9]{4}, [0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
        EXPECT_TRUE(std::regex_match(got[1], build)) << got[1];
    }
    if (vc.lines >= 3) {
        // The product is built by the same compiler as this test.
        const std::string head = std::string("Compiler: GNU C ") + __VERSION__ + " on ";
        EXPECT_EQ(got[2].substr(0, head.size()), head) << got[2];
        EXPECT_GT(got[2].size(), head.size()) << "no platform named: " << got[2];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Version,
    ::testing::Values(
        versioncase{"Plain", {"-V"}, 1, false}, versioncase{"Twice", {"-VV"}, 1, false},
        versioncase{"AfterQuietTwice", {"-qqV"}, 1, false}, versioncase{"QuietAfter", {"-V", "-q"}, 1, false},
        versioncase{"VerboseAfterOperand", {"-V", "x", "-v"}, 1, false}, versioncase{"VerboseAfterDoubleDash", {"-V", "--", "-v"}, 1, false},
        versioncase{"VerboseAsGreetingText", {"-V", "-M", "-v"}, 1, false}, versioncase{"VerboseJoinedToGreeting", {"-V", "-mv"}, 1, false},
        versioncase{"VerboseAfter", {"-V", "-v"}, 2, false}, versioncase{"VerboseBefore", {"-v", "-V"}, 2, false},
        versioncase{"VerboseAfterInCluster", {"-Vv"}, 2, false}, versioncase{"VerboseBeforeInCluster", {"-vV"}, 2, false},
        versioncase{"VerboseAfterJoinedGreeting", {"-V", "-Mx", "-v"}, 2, false},
        versioncase{"VerboseTwiceAfterInCluster", {"-Vvv"}, 3, false}, versioncase{"VerboseTwiceBeforeInCluster", {"-vvV"}, 3, false},
        versioncase{"VerboseTwiceSeparate", {"-V", "-v", "-v"}, 3, false}, versioncase{"VerboseFourTimes", {"-vVvvv"}, 3, false},
        // With -h: the lines still come first, then usage and status 2.
        versioncase{"HelpBeforeInCluster", {"-hV"}, 1, true}, versioncase{"HelpAfterInCluster", {"-Vh"}, 1, true},
        versioncase{"HelpAfter", {"-V", "-h"}, 1, true}, versioncase{"HelpBefore", {"-h", "-V"}, 1, true},
        versioncase{"HelpAndVerbose", {"-hvV"}, 2, true}, versioncase{"HelpAndVerboseTwice", {"-Vvvh"}, 3, true}),
    rows::named{});

// --- Command lines that start the relay. ---

struct relaycase {
    const char* name;
    args a;
    bool traced;  // the trace lines are printed
};

void PrintTo(const relaycase& x, std::ostream* os) { *os << joined(x.a); }

class RunsTheRelay : public ::testing::TestWithParam<relaycase> {};

TEST_P(RunsTheRelay, RelaysAndTracesByQuietLevel)
{
    const relaycase& rc = GetParam();
    harness::setup s;
    s.args = rc.a;
    s.preload0 = "abc";
    s.preload6 = "de";
    s.ended0 = s.ended6 = true;
    const flagged f = runflagged(s);
    SCOPED_TRACE(joined(rc.a));
    EXPECT_TRUE(ended(f.r, 0, ""));
    EXPECT_EQ(f.r.out7, "abc");
    // The relayed bytes go straight to 1; the trace lines wait in farvik's
    // own buffer and follow them.
    EXPECT_EQ(f.r.out1, "de" + (rc.traced ? texts::endedrun(3, 2) : "")) << harness::show(f.r.out1);
    // They came blocking and go back so.
    EXPECT_FALSE(f.nonblock0) << "descriptor 0 left non-blocking";
    EXPECT_FALSE(f.nonblock6) << "descriptor 6 left non-blocking";
}

INSTANTIATE_TEST_SUITE_P(
    OptionsAndOperands, RunsTheRelay,
    ::testing::Values(
        relaycase{"NoArguments", {}, true},
        // -v without -V changes nothing
        relaycase{"Verbose", {"-v"}, true}, relaycase{"VerboseThrice", {"-vvv"}, true},
        // one -q still traces; two or more silence
        relaycase{"QuietOnce", {"-q"}, true}, relaycase{"VerboseThenQuiet", {"-vq"}, true}, relaycase{"QuietTwice", {"-qq"}, false},
        relaycase{"QuietTwiceSeparate", {"-q", "-q"}, false}, relaycase{"QuietThrice", {"-qqq"}, false}, relaycase{"QuietVerboseQuiet", {"-qvq"}, false},
        // the options end at the first operand, after --, and at a lone -
        relaycase{"VersionAfterOperand", {"x", "-V"}, true}, relaycase{"HelpAfterOperand", {"x", "-h"}, true}, relaycase{"QuietAfterOperand", {"x", "-qq"}, true},
        relaycase{"SecondQuietAfterOperand", {"-q", "x", "-q"}, true}, relaycase{"VersionAfterDoubleDash", {"--", "-V"}, true},
        relaycase{"VersionAfterDash", {"-", "-V"}, true}, relaycase{"HelpAfterDoubleDash", {"-q", "--", "-h"}, true},
        relaycase{"QuietTwiceThenOperand", {"-qq", "x", "-V"}, false}, relaycase{"QuietTwiceThenDoubleDash", {"-qq", "--", "-x"}, false},
        relaycase{"QuietTwiceThenDash", {"-qq", "-", "-h"}, false},
        // good idle limits, none reached
        relaycase{"LimitLargest", {"-t", "2147483.647"}, true}, relaycase{"LimitWithoutLeadingDigit", {"-t", ".5"}, true},
        relaycase{"LimitThreeDecimals", {"-t", "2.250"}, true}, relaycase{"LimitJoined", {"-qqt30"}, false},
        relaycase{"LimitLeadingZeros", {"-t", "007"}, true}),
    rows::named{});

// --- The texts of -M and -m as the command line gives them. ---

struct textcase {
    const char* name;
    args a;
    std::string out1;  // everything descriptor 1 receives (both inputs empty)
    std::string out7;
};

void PrintTo(const textcase& x, std::ostream* os) { *os << joined(x.a); }

class OptionTexts : public ::testing::TestWithParam<textcase> {};

TEST_P(OptionTexts, TakenByteForByte)
{
    const textcase& tc = GetParam();
    harness::setup s;
    s.args = tc.a;
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    SCOPED_TRACE(joined(tc.a));
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out1, tc.out1) << harness::show(r.out1);
    EXPECT_EQ(r.out7, tc.out7) << harness::show(r.out7);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OptionTexts,
    ::testing::Values(
        // an argument beginning with '-' is the text, not an option
        textcase{"GreetOneTakesAnOptionAsText", {"-qq", "-M", "-v"}, "-v", ""},
        textcase{"GreetSevenTakesAnOptionAsText", {"-m", "-q", "-q"}, texts::endedrun(), "-q"},
        // the second of two wins
        textcase{"GreetOneSecondWins", {"-qq", "-M", "one", "-M", "two"}, "two", ""},
        textcase{"GreetSevenSecondJoinedWins", {"-qq", "-m", "one", "-mtwo"}, "", "two"},
        // joined to its letter, also after other letters
        textcase{"GreetOneJoined", {"-qq", "-Mjoined"}, "joined", ""}, textcase{"GreetSevenJoinedInCluster", {"-qqmx"}, "", "x"},
        // no escapes, no formatting, no line end added
        textcase{"NoEscapesNoFormatting", {"-qq", "-M", "a\\nb%s%d%%"}, "a\\nb%s%d%%", ""},
        textcase{"LineEndKept", {"-qq", "-m", "line\n"}, "", "line\n"},
        textcase{"ControlAndHighBytes", {"-qq", "-M", "\t\x01\xff"}, "\t\x01\xff", ""},
        // an empty text is present and writes nothing
        textcase{"EmptyText", {"-qq", "-M", ""}, "", ""}),
    rows::named{});

// --- init failures: descriptor 0 or 6 not open. ---

struct initcase {
    const char* name;
    harness::setup s;
    bool nonblock0;  // expected mode of 0 afterwards, where open: always given back
};

void PrintTo(const initcase& x, std::ostream* os)
{
    *os << "0 " << harness::name(x.s.fd0) << ", 6 " << harness::name(x.s.fd6);
}

class InitFailure : public ::testing::TestWithParam<initcase> {};

TEST_P(InitFailure, StatusSevenWithOneReportAndNoRelay)
{
    const initcase& ic = GetParam();
    const flagged f = runflagged(ic.s, "", "");
    EXPECT_TRUE(ended(f.r, 7, texts::report("init", "fcntl(F_GETFL) error: Bad file descriptor")));
    EXPECT_EQ(f.r.out1, "") << "the relay started: " << harness::show(f.r.out1);
    EXPECT_EQ(f.r.out7, "");
    EXPECT_EQ(f.nonblock0, ic.nonblock0);
    // 0 is prepared first: when it fails, 6 is not touched.
    EXPECT_FALSE(f.nonblock6);
}

INSTANTIATE_TEST_SUITE_P(
    ClosedInputs, InitFailure,
    ::testing::Values(initcase{"Closed0", {.fd0 = wire::closed}, false},
                      initcase{"Closed6", {.fd6 = wire::closed}, false},
                      initcase{"BothClosed", {.fd0 = wire::closed, .fd6 = wire::closed}, false}),
    rows::named{});

// A usage request is answered before the descriptors are looked at.
TEST(InitFailure, HelpWinsOverAClosedInput)
{
    harness::setup s;
    s.args = {"-h"};
    s.fd0 = wire::closed;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 2, texts::usage));
}

} // namespace
