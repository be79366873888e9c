// What users reach for around the relay: -k keeps the outputs open when an
// input ends, -r sums a run up in one line, -C writes CR LF toward the peer.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crlfmodel.h"
#include "harness.h"
#include "harness/outcome.h"
#include "procs.h"
#include "rows.h"
#include "texts.h"

namespace {

using harness::ended;
using harness::killedby;
using harness::wire;

// --- -k ---

struct keepcase {
    const char* name;
    wire fd7;
    wire fd1;
};

void PrintTo(const keepcase& c, std::ostream* os) { *os << c.name; }

class KeepOpen : public ::testing::TestWithParam<keepcase> {};

// The request's end is not passed on: the peer sees no end while farvik
// runs, answers, and sees the end only with farvik's exit.
TEST_P(KeepOpen, ThePeerSeesNoEndUntilFarvikExits)
{
    const keepcase& kc = GetParam();
    harness::child c = harness::start({.args = {"-qq", "-k"}, .fd1 = kc.fd1, .fd7 = kc.fd7});
    ASSERT_TRUE(harness::send(c.to0, "GET /\r\n\r\n"));
    harness::endinput(c, c.to0);
    ASSERT_EQ(harness::readn(c.from7, 9), "GET /\r\n\r\n");
    EXPECT_TRUE(harness::quiet(c.from7, 300)) << "the end of 0 was passed on to 7";
    const std::string answer = harness::randombytes(200000, 3);
    std::thread peer([&] {
        harness::send(c.to6, answer);
        harness::endinput(c, c.to6);
    });
    const std::string got = harness::readall(c.from1);
    peer.join();
    EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
    EXPECT_TRUE(ended(harness::wait(c), 0));
    bool eof = false;
    EXPECT_EQ(harness::readall(c.from7, 2000, &eof), "");
    EXPECT_TRUE(eof) << "7 ends with farvik";
}

INSTANTIATE_TEST_SUITE_P(Wirings, KeepOpen,
                         ::testing::Values(keepcase{"SocketPairs", wire::socketpair, wire::socketpair},
                                           keepcase{"Pipes", wire::pipe, wire::pipe},
                                           keepcase{"Tcp", wire::tcp, wire::pipe}),
                         rows::named{});

// A server that takes the end of the request for the client going away:
// it stops sending at once. Only with -k does the whole answer arrive.
TEST(KeepOpen, AServerThatAbortsAtTheRequestsEndSendsItAllOnlyWithK)
{
    const std::string answer = harness::randombytes(4 << 20, 9);
    for (const bool keep : {false, true}) {
        std::vector<std::string> args = {"-qq"};
        if (keep)
            args.push_back("-k");
        harness::child c = harness::start({.args = args, .fd6 = wire::tcp, .fd7 = wire::shared});
        ASSERT_TRUE(harness::send(c.to0, "GET /big\r\n\r\n"));
        harness::endinput(c, c.to0);
        ASSERT_EQ(harness::readn(c.from7, 12), "GET /big\r\n\r\n");
        std::thread server([&] {
            for (std::size_t off = 0; off < answer.size(); off += 16384) {
                char probe = 0;
                // The request's end: the client has gone, says this server.
                if (recv(c.from7, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0)
                    break;
                if (!harness::send(c.to6, answer.substr(off, 16384)))
                    break;
            }
            shutdown(c.to6, SHUT_WR);
        });
        const std::string got = harness::readall(c.from1);
        server.join();
        EXPECT_TRUE(ended(harness::wait(c), 0));
        if (keep) {
            EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes with -k";
        } else {
            EXPECT_LT(got.size(), answer.size()) << "the server did not abort: the test shows nothing";
        }
    }
}

// --- -C ---

// Random text dense in CR and LF, so that pieces often split a CR LF pair.
std::string linebytes(std::size_t n, unsigned seed)
{
    const std::string raw = harness::randombytes(n, seed);
    const char alphabet[] = {'\r', '\n', 'a', '\0'};
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(raw[i]);
        out[i] = b < 192 ? alphabet[b % 4] : static_cast<char>(b);
    }
    return out;
}

struct crlfcase {
    const char* name;
    std::vector<std::string> args;
    std::size_t maxpiece;  // the test's writes into 0: random 1..maxpiece bytes
    std::size_t bytes;     // toward 7
};

void PrintTo(const crlfcase& c, std::ostream* os) { *os << c.name; }

class Crlf : public ::testing::TestWithParam<crlfcase> {};

// Toward 7 the stream is converted as a whole, however it is cut; 6 > 1
// and the greetings are left as they are; -r counts the bytes written.
TEST_P(Crlf, TowardThePeerAsTheModelSaysAndNothingElseChanged)
{
    const crlfcase& cc = GetParam();
    const std::string in0 = linebytes(cc.bytes, 5);
    const std::string in6 = linebytes(cc.bytes / 4, 6);
    std::vector<std::string> args = {"-qq", "-C", "-r", "-m", "hi\n", "-M", "yo\n"};
    args.insert(args.end(), cc.args.begin(), cc.args.end());
    harness::child c = harness::start({.args = args, .fd1 = wire::socketpair, .fd7 = wire::socketpair});
    const harness::result r = harness::collect(c, in0, in6, harness::uneven(7, cc.maxpiece, 20, 4096));
    const std::string want7 = "hi\n" + crlfmodel::converted(in0);
    EXPECT_TRUE(r.out7 == want7) << r.out7.size() << " bytes on 7, want " << want7.size();
    EXPECT_TRUE(r.out1 == "yo\n" + in6) << "6 > 1 changed";
    EXPECT_TRUE(ended(r.st, 0));
    const std::string counts = "farvik: " + std::to_string(want7.size() - 3) + " bytes 0>7, " +
                               std::to_string(in6.size()) + " bytes 6>1, ";
    EXPECT_EQ(r.err.substr(0, counts.size()), counts);
}

INSTANTIATE_TEST_SUITE_P(Pieces, Crlf,
                         ::testing::Values(crlfcase{"OneByte", {"-b", "1"}, 7, 1 << 16},
                                           crlfcase{"Default", {}, 1500, 1 << 20},
                                           crlfcase{"Large", {"-b", "65536"}, 100000, 1 << 20}),
                         rows::named{});

// A swallow string is taken byte for byte, and so are bytes after it.
TEST(Crlf, SwallowedBytesAreNotConverted)
{
    const harness::result r = harness::run({.args = {"-qq", "-C", "-S", "a\nb"}}, "a\nbc\nd", "");
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(harness::show(r.out7), harness::show("c\r\nd"));
}

// --- -r ---

struct summarycase {
    const char* name;
    std::vector<std::string> args;
    std::string in0;
    std::string in6;
    bool end6;       // 6 ends (else the run has to end otherwise)
    int sig;         // sent once farvik waits; 0 for none
    int status;
    std::string report;  // the report line before the summary, if any
    std::string tail;    // the summary line after its time
};

void PrintTo(const summarycase& c, std::ostream* os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<summarycase> {};

TEST_P(Summary, OneExactLineAfterTheReport)
{
    const summarycase& sc = GetParam();
    std::vector<std::string> args = {"-qq", "-r"};
    args.insert(args.end(), sc.args.begin(), sc.args.end());
    harness::child c = harness::start({.args = args});
    ASSERT_TRUE(harness::send(c.to0, sc.in0));
    harness::endinput(c, c.to0);
    ASSERT_TRUE(harness::send(c.to6, sc.in6));
    if (sc.end6)
        harness::endinput(c, c.to6);
    if (sc.sig != 0) {
        ASSERT_EQ(harness::readn(c.from7, sc.in0.size()), sc.in0);
        ASSERT_TRUE(procs::inwait(c.pid));
        ASSERT_EQ(kill(c.pid, sc.sig), 0);
    }
    const harness::result r = harness::finish(c);
    if (sc.sig != 0) {
        EXPECT_TRUE(killedby(r.st, sc.sig));
    } else {
        EXPECT_TRUE(ended(r.st, sc.status));
    }
    ASSERT_EQ(r.err.compare(0, sc.report.size(), sc.report), 0) << harness::show(r.err);
    const std::string line = r.err.substr(sc.report.size());
    const std::regex want("farvik: [0-9]+ bytes 0>7, [0-9]+ bytes 6>1, [0-9]+\\.[0-9]{3} s, " + sc.tail + "\n");
    EXPECT_TRUE(std::regex_match(line, want)) << harness::show(line);
    const std::string counts = line.substr(0, line.find(" s, "));
    const std::string wantcounts = "farvik: " + std::to_string(sc.in0.size()) + " bytes 0>7, " +
                                   std::to_string(sc.args.empty() || sc.status == 0 ? sc.in6.size() : 0) +
                                   " bytes 6>1, ";
    EXPECT_EQ(counts.substr(0, wantcounts.size()), wantcounts) << harness::show(line);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Summary,
    ::testing::Values(
        summarycase{"Clean", {}, "hello", "abc", true, 0, 0, "", "status 0"},
        // Greetings are not relayed bytes.
        summarycase{"GreetingsNotCounted", {"-m", "hi", "-M", "yo"}, "hello", "abc", true, 0, 0, "", "status 0"},
        summarycase{"Timeout", {"-t", "0.2"}, "hello", "", false, 0, 11,
                    texts::timedout("0.2", "read 6"), "status 11"},
        summarycase{"Mismatch", {"-s", "xyz"}, "", "abc", true, 0, 9, texts::nomatch, "status 9"},
        summarycase{"Sigterm", {}, "hello", "", false, SIGTERM, 0, "", "signal 15"}),
    rows::named{});

TEST(Summary, InitFailureAndQuietAndNoneWithoutR)
{
    harness::child c = harness::start({.args = {"-r"}, .fd6 = wire::closed});
    const harness::result r = harness::finish(c);
    EXPECT_TRUE(ended(r.st, 7));
    const std::string report = texts::report("init", "fcntl(F_GETFL) error", EBADF);
    ASSERT_EQ(r.err.compare(0, report.size(), report), 0) << harness::show(r.err);
    EXPECT_TRUE(std::regex_match(r.err.substr(report.size()),
                                 std::regex("farvik: 0 bytes 0>7, 0 bytes 6>1, [0-9]+\\.[0-9]{3} s, status 7\n")))
        << harness::show(r.err);
    const harness::result v = harness::run({.args = {"-r", "-V"}});
    EXPECT_TRUE(ended(v, 0, "")) << "a version request is no run";
    const harness::result plain = harness::run({.args = {"-qq"}}, "a", "b");
    EXPECT_TRUE(ended(plain, 0, ""));
}

} // namespace
