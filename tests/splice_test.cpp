// Large pieces, which on Linux move by splice through a pipe of farvik's
// own: nothing of it may show. Every byte arrives, the reads the trace shows
// add up to what each output got, and where the kernel will not splice (a
// terminal, /dev/null, a file open for appending) the direction falls back
// to read and write without a word. The fault layer, with no rules, counts
// which descriptors saw a splice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "faultenv.h"
#include "filesdir.h"
#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "texts.h"

using harness::wire;

namespace {

// A file of our own for one run, removed afterwards.
struct tempfile {
    std::string path;
    explicit tempfile(const std::string& bytes)
    {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/farvik-splice-XXXXXX";
        const int fd = mkstemp(path.data());
        EXPECT_NE(fd, -1);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    ~tempfile() { unlink(path.c_str()); }
    tempfile(const tempfile&) = delete;
    tempfile& operator=(const tempfile&) = delete;

    std::string bytes() const { return slurp(path); }
};

// What descriptor 0 or 7 is, where the harness's own wiring will not do:
// the shell farvik is started from redirects it.
enum class place { wired, file, appended, devnull, devzero };

// How a direction moves its bytes, by the splices counted at its input and
// its output.
enum class moves {
    reads,       // no splice at all
    splices,     // splices at both ends
    refusedin,   // its first splice, from the input, is refused: no more
    refusedout,  // its first splice to the output is refused: no more
};

struct splicecase {
    std::string name;
    const char* piece;
    harness::setup s = {};
    place zero = place::wired;
    place seven = place::wired;
    moves to7 = moves::splices;
    moves to1 = moves::splices;
    std::vector<std::string> extra = {};  // more options
    bool nolf = false;                    // no line feed in the bytes for 7
    bool tees = false;                    // a direction splices through a tap
    std::size_t bytes0 = 3 << 20;
    std::size_t bytes6 = 2 << 20;
};

void PrintTo(const splicecase& x, std::ostream* os) { *os << x.name; }

harness::setup wired(wire w0, wire w1, wire w6, wire w7) { return {.fd0 = w0, .fd1 = w1, .fd6 = w6, .fd7 = w7}; }

const harness::setup pipes = wired(wire::pipe, wire::pipe, wire::pipe, wire::pipe);

std::string redirection(place p, int fd, const tempfile& f)
{
    const std::string n = " " + std::to_string(fd);
    switch (p) {
    case place::wired: return "";
    case place::file: return n + "<" + f.path;
    case place::appended: return n + ">>" + f.path;
    case place::devnull: return n + "</dev/null";
    case place::devzero: return n + "</dev/zero";
    }
    return "";
}

void expectmoves(const fault::counts& c, moves m, int in, int out, const char* what)
{
#ifndef __linux__
    // splice is Linux's own: elsewhere every direction reads and writes.
    m = moves::reads;
#endif
    const std::uint64_t sin = fault::get(c, fault::c_splice, in);
    const std::uint64_t sout = fault::get(c, fault::c_splice, out);
    switch (m) {
    case moves::reads:
        EXPECT_EQ(sin + sout, 0U) << what;
        break;
    case moves::splices:
        EXPECT_GT(sin, 0U) << what;
        EXPECT_GT(sout, 0U) << what;
        break;
    case moves::refusedin:
        EXPECT_EQ(sin, 1U) << what;
        EXPECT_EQ(sout, 0U) << what;
        EXPECT_GT(fault::get(c, fault::c_read, in), 1U) << what << ": reads after the refusal";
        break;
    case moves::refusedout:
        EXPECT_GT(sin, 0U) << what;
        EXPECT_EQ(sout, 1U) << what;
        EXPECT_GT(fault::get(c, fault::c_write, out), 1U) << what << ": writes after the refusal";
        break;
    }
}

class Splice : public ::testing::TestWithParam<splicecase> {};

TEST_P(Splice, EveryByteArrivesAndTheReadsAddUp)
{
    const splicecase& sc = GetParam();
    std::string data0 = harness::randombytes(sc.bytes0, 30);
    if (sc.nolf)
        for (char& ch : data0)
            ch = ch == '\n' ? 'n' : ch;
    const std::string data6 = harness::randombytes(sc.bytes6, 31);
    const tempfile f0(sc.zero == place::file ? data0 : "");
    const tempfile f7("");

    // The trace goes to 2, so that 1 carries the relayed bytes alone. With
    // /dev/zero on 0 the end of 6 ends the run.
    std::vector<std::string> args = {"-E", "-b", sc.piece};
    if (sc.zero == place::devzero)
        args.emplace_back("-e");
    args.insert(args.end(), sc.extra.begin(), sc.extra.end());
    harness::setup s = sc.s;
    const std::string redirect = redirection(sc.zero, 0, f0) + redirection(sc.seven, 7, f7);
    if (redirect.empty()) {
        s.args = args;
    } else {
        s.program = "/bin/sh";
        s.args = {"-c", "exec \"$0\" \"$@\"" + redirect, harness::farvikpath()};
        s.args.insert(s.args.end(), args.begin(), args.end());
    }
    fault::countsfile counts;
    s.env = fault::env("", counts);

    harness::child c = harness::start(s);
    const harness::result r =
        harness::collect(c, sc.zero == place::wired ? data0 : "", data6, harness::traffic{}, {}, 40000);
    EXPECT_TRUE(ended(r.st, 0)) << r.err.substr(0, 2000);

    const std::string got7 = sc.seven == place::appended ? f7.bytes() : r.out7;
    std::string want7 = data0;
    if (sc.zero == place::devnull)
        want7.clear();
    else if (sc.zero == place::devzero)
        want7.assign(got7.size(), '\0');
    EXPECT_EQ(got7.size(), want7.size());
    EXPECT_TRUE(got7 == want7) << "bytes from 0 to 7 differ";
    EXPECT_EQ(r.out1.size(), data6.size());
    EXPECT_TRUE(r.out1 == data6) << "bytes from 6 to 1 differ";

    const texts::tracesum t = texts::parsetrace(r.err, std::stoul(sc.piece));
    EXPECT_EQ(t.bad, "");
    EXPECT_EQ(t.read0, got7.size()) << "the reads of 0 against what 7 got";
    EXPECT_EQ(t.read6, r.out1.size()) << "the reads of 6 against what 1 got";

    fault::counts n{};
    ASSERT_TRUE(fault::read(counts, n)) << "the fault layer did not run";
    expectmoves(n, sc.to7, 0, 7, "0 to 7");
    expectmoves(n, sc.to1, 6, 1, "6 to 1");
#ifdef __linux__
    if (sc.tees)
        EXPECT_GT(fault::get(n, fault::c_tee, fault::totalslot), 0U) << "no piece went through a tap";
    else
        EXPECT_EQ(fault::get(n, fault::c_tee, fault::totalslot), 0U) << "a tap where nothing records";
#endif
}

// Rows at both large piece sizes.
std::vector<splicecase> both(std::vector<splicecase> rows)
{
    std::vector<splicecase> all;
    for (const char* piece : {"65536", "1048576"}) {
        for (splicecase r : rows) {
            r.name += piece[1] == '5' ? "At64k" : "At1m";
            r.piece = piece;
            all.push_back(r);
        }
    }
    return all;
}

const std::vector<splicecase> largerows = both({
    {.name = "FourPipes", .piece = "", .s = pipes},
    {.name = "SharedSocketPairs", .piece = "",
     .s = wired(wire::socketpair, wire::shared, wire::socketpair, wire::shared)},
    {.name = "FourTcp", .piece = "", .s = wired(wire::tcp, wire::tcp, wire::tcp, wire::tcp)},
    {.name = "SharedTcp", .piece = "", .s = wired(wire::tcp, wire::shared, wire::tcp, wire::shared)},
    {.name = "FileOn0", .piece = "", .s = pipes, .zero = place::file},
    {.name = "PtyOn1", .piece = "", .s = wired(wire::tcp, wire::pty, wire::tcp, wire::tcp), .to1 = moves::reads,
     .bytes6 = 256 << 10},
    {.name = "DevNullOn0", .piece = "", .s = pipes, .zero = place::devnull, .to7 = moves::refusedin},
    {.name = "DevZeroOn0", .piece = "", .s = pipes, .zero = place::devzero, .bytes6 = 256 << 10},
    {.name = "AppendedFileOn7", .piece = "", .s = pipes, .seven = place::appended, .to7 = moves::refusedout},
});

INSTANTIATE_TEST_SUITE_P(LargePieces, Splice, ::testing::ValuesIn(largerows), rows::named{});

// Where splicing starts, and what keeps a direction reading and writing:
// -C rewrites the bytes for 7, -d records both directions. The pcap of -w
// takes its copy through a tap and leaves both directions splicing.
INSTANTIATE_TEST_SUITE_P(
    Choice, Splice,
    ::testing::Values(
        splicecase{.name = "BelowTheThreshold", .piece = "8191", .s = pipes, .to7 = moves::reads,
                   .to1 = moves::reads, .bytes0 = 1 << 20, .bytes6 = 1 << 20},
        splicecase{.name = "AtTheThreshold", .piece = "8192", .s = pipes, .bytes0 = 1 << 20, .bytes6 = 1 << 20},
        splicecase{.name = "DefaultPieceSize", .piece = "512", .s = pipes, .to7 = moves::reads, .to1 = moves::reads,
                   .bytes0 = 256 << 10, .bytes6 = 256 << 10},
        splicecase{.name = "CrlfTowardSeven", .piece = "65536", .s = pipes, .to7 = moves::reads,
                   .extra = {"-C"}, .nolf = true},
        splicecase{.name = "CaptureBothWays", .piece = "65536", .s = pipes, .to7 = moves::reads,
                   .to1 = moves::reads, .extra = {"-d", "/dev/null"}},
        splicecase{.name = "PcapBothWays", .piece = "65536", .s = pipes, .extra = {"-w", "/dev/null"},
                   .tees = true},
        splicecase{.name = "PcapAndCrlf", .piece = "65536", .s = pipes, .to7 = moves::reads,
                   .extra = {"-w", "/dev/null", "-C"}, .nolf = true, .tees = true}),
    rows::named{});

// --- farvik's own descriptors. ---

// Its pipes and its capture file are placed at 10 or above, clear of the
// numbers a launcher hands over and those shells use, even where 3 to 9 are
// free for the taking. Each row names the least number of its own it holds
// while it relays.
struct owncase {
    std::string name;
    std::vector<std::string> args;  // "CAP" stands for a capture file's path
    std::size_t own;
};

void PrintTo(const owncase& x, std::ostream* os) { *os << x.name; }

class OwnDescriptors : public ::testing::TestWithParam<owncase> {};

std::vector<int> openfds(pid_t pid)
{
    std::vector<int> fds;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return fds;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            fds.push_back(std::atoi(e->d_name));
    closedir(d);
    return fds;
}

TEST_P(OwnDescriptors, AreTenOrAbove)
{
#ifndef __linux__
    GTEST_SKIP() << "reads /proc/PID/fd";
#endif
    const owncase& oc = GetParam();
    const tempfile cap("");
    harness::setup s;
    s.args = oc.args;
    std::replace(s.args.begin(), s.args.end(), std::string("CAP"), cap.path);
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.to6, "line\n"));
    ASSERT_EQ(harness::readuntil(c.from1, "line\n"), "line\n");
    const std::vector<int> fds = openfds(c.pid);
    harness::release(c);

    std::size_t own = 0;
    for (const int fd : fds) {
        if (fd <= 2 || fd == 6 || fd == 7)
            continue;
        ++own;
        EXPECT_GE(fd, 10) << "a descriptor of farvik's own below 10";
    }
    EXPECT_GE(own, oc.own);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OwnDescriptors,
    ::testing::Values(owncase{"TwoSplicingPipes", {"-qq", "-b", "65536"}, 4},
                      owncase{"CaptureFile", {"-qq", "-d", "CAP"}, 1},
                      owncase{"PcapFileAndTappedPipes", {"-qq", "-b", "65536", "-w", "CAP"}, 9}),
    rows::named{});

} // namespace
