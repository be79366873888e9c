// The capture of -d: every record read back and held against the model of
// its lines, the bytes of each channel rebuilt and compared with what was
// sent; the file's opening; and a capture that cannot be opened or written,
// which stops with one line while the relay goes on, for the pcap of -w
// too, which opens, writes and stops its file alike.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filesdir.h"
#include "harness.h"
#include "harness/outcome.h"
#include "hexmodel.h"
#include "rows.h"
#include "texts.h"

using harness::wire;

namespace {

struct record {
    std::string channel;
    std::string bytes;
};

std::int64_t micros(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

timespec realnow()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The bytes of one line, read back from its hex pairs.
std::string linebytes(const std::string& line, std::size_t count)
{
    std::string bytes;
    const std::size_t hex = line.find("  ") + 2;
    for (std::size_t k = 0; k < count && hex + k * 3 + 1 < line.size(); ++k) {
        const std::size_t at = hex + k * 3 + (k >= 8 ? 1 : 0);
        bytes += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// Splits a capture into its records and checks every line of it: each
// header as the model writes it for its own time, which lies between `from`
// and `to` and never goes back; each record's lines as the model writes its
// bytes at its channel's running offset. Offsets start at 0 where `text`
// starts.
std::vector<record> records(const std::string& text, const timespec& from, const timespec& to)
{
    std::vector<record> out;
    std::map<std::string, std::uint64_t> offsets;
    std::int64_t last = micros(from);
    std::size_t pos = 0;
    auto nextline = [&]() {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? text.size() : end + 1;
        return line;
    };
    while (pos < text.size()) {
        const std::string head = nextline();
        struct tm tm{};
        long usec = 0;
        char channel[16] = "";
        std::size_t len = 0;
        if (std::sscanf(head.c_str(), "# %4d-%2d-%2dT%2d:%2d:%2d.%6ldZ %15s %zu", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &usec, channel, &len) != 9) {
            ADD_FAILURE() << "not a header: " << harness::show(head);
            return out;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const timespec when{timegm(&tm), usec * 1000};
        EXPECT_EQ(head, hexmodel::header(when, channel, len));
        EXPECT_GE(micros(when), last) << head;
        EXPECT_LE(micros(when), micros(to)) << head;
        last = micros(when);

        record r{channel, ""};
        std::string lines;
        for (std::size_t left = len; left > 0 && pos < text.size();) {
            const std::string line = nextline();
            const std::size_t n = left < 16 ? left : 16;
            r.bytes += linebytes(line, n);
            lines += line;
            left -= n;
        }
        std::uint64_t& offset = offsets[r.channel];
        EXPECT_EQ(r.bytes.size(), len) << head;
        EXPECT_EQ(lines, hexmodel::lines(r.bytes, offset)) << head;
        offset += r.bytes.size();
        out.push_back(r);
    }
    return out;
}

// The bytes of `channel`, all its records in their order.
std::string joined(const std::vector<record>& recs, const std::string& channel)
{
    std::string s;
    for (const record& r : recs)
        if (r.channel == channel)
            s += r.bytes;
    return s;
}

std::size_t count(const std::vector<record>& recs, const std::string& channel)
{
    std::size_t n = 0;
    for (const record& r : recs)
        n += r.channel == channel ? 1 : 0;
    return n;
}

// -d and -w open, write and stop their files alike: the rows on files that
// cannot be opened or written run for both, each capture naming itself in
// its stop line.
struct capturekind {
    const char* opt;
    const char* what;
};

constexpr capturekind bothkinds[] = {{"-d", "capture"}, {"-w", "pcap"}};

std::string stopped(const capturekind& k, const std::string& why)
{
    return std::string("farvik: ") + k.what + " stopped: " + why + "\n";
}

std::string stopped(const capturekind& k, int err) { return stopped(k, std::strerror(err)); }

struct Capture : FilesDir {};

// Random bytes both ways in random pieces, read back in random pieces, so
// that writes come out short; every byte in its channel once, in order.
TEST_F(Capture, RandomBytesBothWaysRebuiltPerChannel)
{
    const std::string path = file("cap");
    const std::string in0 = harness::randombytes(400000, 21);
    const std::string in6 = harness::randombytes(300000, 22);
    for (const wire w : {wire::pipe, wire::socketpair}) {
        SCOPED_TRACE(harness::name(w));
        unlink(path.c_str());
        harness::setup s{.args = {"-qq", "-b", "1000", "-d", path}, .fd1 = w, .fd7 = w, .sockbuf = 4096};
        const timespec from = realnow();
        harness::child c = harness::start(s);
        const harness::result r = harness::collect(c, in0, in6, harness::uneven(23, 3000, 50, 2500, 20), {}, 30000);
        const timespec to = realnow();
        EXPECT_TRUE(ended(r, 0, ""));
        EXPECT_TRUE(r.out7 == in0) << "bytes from 0 to 7 differ";
        EXPECT_TRUE(r.out1 == in6) << "bytes from 6 to 1 differ";
        const std::vector<record> recs = records(slurp(path), from, to);
        EXPECT_TRUE(joined(recs, "0>7") == in0) << "capture of 0>7 differs";
        EXPECT_TRUE(joined(recs, "6>1") == in6) << "capture of 6>1 differs";
        EXPECT_EQ(count(recs, "0>7") + count(recs, "6>1"), recs.size());
    }
}

// One piece read whole, written in parts to a socket with a small buffer:
// a record for each part.
TEST_F(Capture, APieceWrittenInPartsGivesARecordPerWrite)
{
    const std::string path = file("cap");
    const std::string in0 = harness::randombytes(65536, 24);
    harness::setup s{.args = {"-E", "-b", "65536", "-d", path}, .fd7 = wire::socketpair, .preload0 = in0,
                     .ended0 = true, .ended6 = true, .sockbuf = 4096};
    const timespec from = realnow();
    const harness::result r = harness::run(s);
    const std::vector<record> recs = records(slurp(path), from, realnow());
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_TRUE(r.out7 == in0);
    EXPECT_NE(r.err.find("xfer: read 65536\n"), std::string::npos) << "not read whole: " << r.err;
    EXPECT_GE(count(recs, "0>7"), 2U);
    EXPECT_TRUE(joined(recs, "0>7") == in0);
}

// The greetings, then what the swallow strings took, then the relay, each in
// its channel.
TEST_F(Capture, GreetingsAndSwallowedBytesInTheirChannels)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-M", "hello one", "-m", "hello seven", "-S", "zero:", "-s", "six:", "-d", path},
                     .preload0 = "zero:ABC",
                     .preload6 = "six:xyz",
                     .ended0 = true,
                     .ended6 = true};
    const timespec from = realnow();
    const harness::result r = harness::run(s);
    const std::vector<record> recs = records(slurp(path), from, realnow());
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out1, "hello onexyz");
    EXPECT_EQ(r.out7, "hello sevenABC");
    ASSERT_EQ(recs.size(), 6U);
    const char* const order[] = {"M>1", "m>7", "0>S", "6>s"};
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(recs[k].channel, order[k]);
    EXPECT_EQ(joined(recs, "M>1"), "hello one");
    EXPECT_EQ(joined(recs, "m>7"), "hello seven");
    EXPECT_EQ(joined(recs, "0>S"), "zero:");
    EXPECT_EQ(joined(recs, "6>s"), "six:");
    EXPECT_EQ(joined(recs, "0>7"), "ABC");
    EXPECT_EQ(joined(recs, "6>1"), "xyz");
}

// The PROXY headers come first, each in its channel, and a header that
// could not be written makes no record.
TEST_F(Capture, ProxyHeadersInTheirChannelsBeforeTheGreetings)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-m", "G7", "-M", "G1", "-p", "2", "-P", "1", "-d", path},
                     .preload0 = "abc", .preload6 = "xyz", .ended0 = true, .ended6 = true};
    const timespec from = realnow();
    const harness::result r = harness::run(s);
    const std::vector<record> recs = records(slurp(path), from, realnow());
    EXPECT_TRUE(ended(r, 0, ""));
    ASSERT_EQ(recs.size(), 6U);
    const char* const order[] = {"P>1", "p>7", "M>1", "m>7"};
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(recs[k].channel, order[k]);
    EXPECT_EQ(joined(recs, "P>1"), texts::proxyunknown(1));
    EXPECT_EQ(joined(recs, "p>7"), texts::proxyunknown(2));
    EXPECT_EQ(r.out1, texts::proxyunknown(1) + "G1xyz");
    EXPECT_EQ(r.out7, texts::proxyunknown(2) + "G7abc");

    unlink(path.c_str());
    harness::setup closed7{.args = {"-qq", "-p", "1", "-P", "2", "-d", path}, .fd7 = wire::closed};
    const harness::result f = harness::run(closed7);
    EXPECT_TRUE(ended(f, 4, texts::report("doit", "write() error", EBADF)));
    const std::vector<record> one = records(slurp(path), from, realnow());
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0].channel, "P>1");
}

// A swallow string that arrives in pieces, the last of them wrong: each
// piece is a record, at its place in the channel, the wrong one too.
TEST_F(Capture, EverySwallowedPieceUpToTheMismatch)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-S", "hello, world", "-d", path}};
    const timespec from = realnow();
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.to0, "hello"));
    // The first piece is in the capture before the next is sent.
    for (int waited = 0; slurp(path).empty() && waited < 5000; ++waited)
        usleep(1000);
    ASSERT_TRUE(harness::send(c.to0, ", wor!d and more"));
    const harness::result r = harness::finish(c);
    EXPECT_TRUE(ended(r, 9, texts::nomatch));
    const std::vector<record> recs = records(slurp(path), from, realnow());
    ASSERT_EQ(recs.size(), 2U);
    EXPECT_EQ(recs[0].channel, "0>S");
    EXPECT_EQ(recs[0].bytes, "hello");
    EXPECT_EQ(recs[1].channel, "0>S");
    EXPECT_EQ(recs[1].bytes, ", wor!d") << "what a swallow string reads is its own length at most";
    EXPECT_EQ(harness::readall(c.from7, 100), "");
}

// A new file is made 0600; an existing one keeps its mode and its bytes and
// gets each run's records after them, offsets from 0 again.
TEST_F(Capture, NewFileIs0600AndAnExistingOneIsAppendedTo)
{
    const std::string fresh = file("fresh");
    const std::string old = file("old");
    const int fd = open(old.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "kept\n", 5), 5);
    close(fd);

    for (const char* text : {"first", "second"}) {
        for (const std::string& path : {fresh, old}) {
            harness::setup s{.args = {"-qq", "-d", path}, .preload0 = text, .ended0 = true, .ended6 = true};
            EXPECT_TRUE(ended(harness::run(s), 0, ""));
        }
    }
    struct stat st{};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);

    // Each run's one record, its offset from 0, after what the file held.
    const timespec epoch{0, 0};
    for (const auto& [path, kept] : {std::pair{fresh, ""}, std::pair{old, "kept\n"}}) {
        SCOPED_TRACE(path);
        const std::string capture = slurp(path);
        ASSERT_EQ(capture.rfind(kept, 0), 0U);
        const std::string runs = capture.substr(std::strlen(kept));
        const std::size_t second = runs.find("\n# ") + 1;
        const std::vector<record> one = records(runs.substr(0, second), epoch, realnow());
        const std::vector<record> two = records(runs.substr(second), epoch, realnow());
        ASSERT_EQ(one.size(), 1U);
        ASSERT_EQ(two.size(), 1U);
        EXPECT_EQ(one[0].bytes, "first");
        EXPECT_EQ(two[0].bytes, "second");
    }
}

struct unopenable {
    const char* name;
    const char* path;  // under the test's directory
    int err;
    bool fifo = false;  // made a FIFO first, which nobody reads
};

void PrintTo(const unopenable& x, std::ostream* os) { *os << x.name; }

class Unopenable : public Capture, public ::testing::WithParamInterface<unopenable> {};

// Status 12 with its line, at once, and nothing relayed: not even the first
// trace line is printed.
TEST_P(Unopenable, Status12AndNothingRelayed)
{
    const unopenable& u = GetParam();
    for (const capturekind& k : bothkinds) {
        SCOPED_TRACE(k.opt);
        const std::string path = u.fifo ? file(std::string(k.opt + 1) + (u.path + 1)) : dir + u.path;
        if (u.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        harness::setup s{.args = {"-m", "greeting", k.opt, path}, .preload0 = "abc", .preload6 = "xyz",
                         .ended0 = true, .ended6 = true};
        const harness::result r = harness::run(s);
        EXPECT_TRUE(ended(r, 12, texts::report("init", "capture file error", u.err)));
        EXPECT_EQ(r.out1, "");
        EXPECT_EQ(r.out7, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Unopenable,
                         ::testing::Values(unopenable{"NoSuchDirectory", "/none/cap", ENOENT},
                                           unopenable{"ADirectory", "", EISDIR},
                                           unopenable{"AFifoNobodyReads", "/fifo", ENXIO, true}),
                         rows::named{});

// A capture on a device that takes nothing stops with its line (the pcap
// at its file header); the relay delivers everything both ways and ends
// with 0.
TEST_F(Capture, DevFullStopsTheCaptureNotTheRelay)
{
    const std::string in0 = harness::randombytes(200000, 25);
    const std::string in6 = harness::randombytes(150000, 26);
    for (const capturekind& k : bothkinds) {
        SCOPED_TRACE(k.opt);
        harness::setup s{.args = {"-qq", k.opt, "/dev/full"}};
        harness::child c = harness::start(s);
        const harness::result r =
            harness::collect(c, in0, in6, harness::uneven(27, 5000, 0, 65536), {}, 20000);
        EXPECT_TRUE(ended(r, 0, stopped(k, ENOSPC)));
        EXPECT_TRUE(r.out7 == in0);
        EXPECT_TRUE(r.out1 == in6);
    }
}

// A capture on a FIFO whose reader has gone gets EPIPE and raises SIGPIPE;
// one past the file size limit gets EFBIG and raises SIGXFSZ. Neither ends
// farvik: the capture stops, the relay goes on.
TEST_F(Capture, ASignalTheCaptureRaisedDoesNotEndFarvik)
{
    const std::string in0 = harness::randombytes(100000, 28);
    for (const capturekind& k : bothkinds) {
        {
            SCOPED_TRACE(std::string(k.opt) + ": FIFO without a reader");
            const std::string fifo = file(std::string(k.opt + 1) + "fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            // A reader is there for the open, and gone before the first record.
            const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_NE(reader, -1);
            harness::setup s{.args = {k.opt, fifo}, .ended6 = true};
            harness::child c = harness::start(s);
            ASSERT_EQ(harness::readuntil(c.from1, texts::selloop()).rfind(texts::selloop(), 0), 0U);
            close(reader);
            const harness::result r = harness::collect(c, in0, "");
            EXPECT_TRUE(ended(r, 0, stopped(k, EPIPE)));
            EXPECT_TRUE(r.out7 == in0);
        }
#ifdef __linux__
        {
            // prlimit sets the limit of a process already running: Linux only.
            SCOPED_TRACE(std::string(k.opt) + ": file size limit");
            const std::string path = file(std::string(k.opt + 1) + "limited");
            harness::setup s{.args = {"-qq", k.opt, path}, .ended6 = true};
            harness::child c = harness::start(s);
            const rlimit small{3000, 3000};
            ASSERT_EQ(prlimit(c.pid, RLIMIT_FSIZE, &small, nullptr), 0);
            const harness::result r = harness::collect(c, in0, "");
            EXPECT_TRUE(ended(r, 0, stopped(k, EFBIG)));
            EXPECT_TRUE(r.out7 == in0);
            EXPECT_EQ(slurp(path).size(), 3000U);
        }
#endif
    }
}

// An ending signal sent from outside while records are being written ends
// the run by it, SIGPIPE and SIGXFSZ too, which only a capture write that
// raised them itself may take back.
TEST_F(Capture, ASignalFromOutsideBetweenRecordsEndsTheRun)
{
    const std::string path = file("cap");
    for (const capturekind& k : bothkinds) {
        for (const int sig : {SIGPIPE, SIGXFSZ, SIGTERM}) {
            SCOPED_TRACE(std::string(k.opt) + ": " + strsignal(sig));
            unlink(path.c_str());
            // A record for every byte: the run spends its time between
            // records (past the pcap's file header and handshake).
            harness::setup s{.args = {"-qq", "-b", "1", k.opt, path}, .ended6 = true};
            harness::child c = harness::start(s);
            ASSERT_TRUE(harness::send(c.to0, std::string(60000, 'x')));
            struct stat st{};
            for (int waited = 0; (stat(path.c_str(), &st) != 0 || st.st_size < 1000) && waited < 5000; ++waited)
                usleep(1000);
            ASSERT_GE(st.st_size, 1000);
            ASSERT_EQ(kill(c.pid, sig), 0);
            EXPECT_TRUE(harness::killedby(harness::wait(c, 5000), sig));
        }
    }
}

// A capture whose reader takes nothing waits for room within the idle
// limit, then stops. What was waiting for it then has a whole limit of its
// own: bytes sent once the capture has stopped are taken, by the relay or
// by a swallow string that is not complete yet, and the report names the
// relay's own wait. What -S swallows is not on 6/7's connection: only -d
// records it.
struct outoftime {
    const char* name;
    capturekind kind;
    bool swallowing;
};

void PrintTo(const outoftime& x, std::ostream* os) { *os << x.name; }

class CaptureOutOfTime : public Capture, public ::testing::WithParamInterface<outoftime> {};

TEST_P(CaptureOutOfTime, StopsAndTheRelayHasItsOwnLimit)
{
    const outoftime& row = GetParam();
    const bool swallowing = row.swallowing;
    const std::string fifo = file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    // Its records are far more than the FIFO holds.
    std::string in0 = harness::randombytes(swallowing ? 20000 : 100000, 29);
    for (char& ch : in0)
        ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
    harness::setup s{.args = {"-qq", "-t", "1", row.kind.opt, fifo}};
    if (swallowing)
        s.args.insert(s.args.end(), {"-S", in0 + "end"});
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.to0, in0));
    if (!swallowing) {
        EXPECT_TRUE(harness::readn(c.from7, in0.size()) == in0);
    }
    const std::string stop = stopped(row.kind, "no room for 1 s");
    EXPECT_EQ(harness::readuntil(c.err, stop), stop);
    ASSERT_TRUE(harness::send(c.to0, swallowing ? "endmore" : "more"));
    EXPECT_EQ(harness::readn(c.from7, 4), "more");
    const harness::result r = harness::finish(c);
    close(reader);
    EXPECT_TRUE(ended(r, 11, texts::timedout("1", "read 0 and 6")));
}

INSTANTIATE_TEST_SUITE_P(Waits, CaptureOutOfTime,
                         ::testing::Values(outoftime{"InTheRelay", bothkinds[0], false},
                                           outoftime{"InASwallow", bothkinds[0], true},
                                           outoftime{"PcapInTheRelay", bothkinds[1], false}),
                         rows::named{});

// Under a descriptor limit of 10 neither capture (-d, -w) can have a
// descriptor of its own: status 12 for too many open files; a file that
// farvik created for it is not left behind, and one that was there stays as
// it was (the pcap's is not emptied).
TEST_F(Capture, UnderALowDescriptorLimitNoCaptureAndNoFileLeft)
{
    for (const char* opt : {"-d", "-w"}) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(std::string(opt) + (existed ? ": the file was there" : ": a new file"));
            const std::string path = file(std::string(opt + 1) + (existed ? "old" : "new"));
            if (existed) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                ASSERT_NE(fd, -1);
                ASSERT_EQ(write(fd, "kept\n", 5), 5);
                close(fd);
            }
            harness::setup s{.program = "/bin/sh", .preload0 = "abc", .ended0 = true, .ended6 = true};
            s.args = {"-c", "ulimit -n 10 && exec \"$0\" \"$@\"", harness::farvikpath(), "-qq", opt, path};
            const harness::result r = harness::run(s);
            EXPECT_TRUE(ended(r, 12, texts::report("init", "capture file error", EMFILE)));
            EXPECT_EQ(r.out7, "");
            struct stat st{};
            if (existed) {
                EXPECT_EQ(slurp(path), "kept\n");
            } else {
                EXPECT_NE(stat(path.c_str(), &st), 0) << "an empty capture file was left behind";
            }
        }
    }
}

// With 1 closed at the start, the capture file takes the lowest descriptor
// free while it is opened; it must not stay there, where the relay would
// write into it.
TEST_F(Capture, ClosedOneIsNotTheCapture)
{
    const std::string path = file("cap");
    harness::setup s{.args = {"-qq", "-d", path}, .fd1 = wire::closed, .preload6 = "not for the capture",
                     .ended0 = true, .ended6 = true};
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 4, texts::report("doit", "write() error", EBADF)));
    EXPECT_EQ(slurp(path), "");
}

} // namespace
