// farvik-bench: the records, settings and pieces its parts share.
//
// Each relay runs as a child with descriptors 0, 1, 6 and 7 wired the way a
// launcher would wire them; the driver's threads feed and check the bytes.

#ifndef FARVIK_BENCH_BENCH_H
#define FARVIK_BENCH_BENCH_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace bench {

constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
constexpr double gib = 1024.0 * 1024.0 * 1024.0;
constexpr int maxrelays = 8;
constexpr int maxargs = 12;

struct config {
    std::uint64_t bytes = 128 * mib;
    int rounds = 5;
    int trips = 5000;
    int starts = 1000;
    int requests = 200; // two-write answers per relay; 0 leaves them out
    const char* farvik = FARVIK_BIN;
    const char* minrelay = MINRELAY_BIN;
    const char* socat = nullptr;
    bool nosocat = false;
    bool pin = true;
    unsigned wirings = 0; // bit per wiring; none given means all
    std::uint64_t bulkbytes = 1024 * mib;   // one way per run in the bulk wirings
    std::uint64_t capturebytes = 256 * mib; // each way per run in the capture wiring
    bool fullcheck = false;                 // the bulk wirings check every byte
    const char* splicerelay = SPLICERELAY_BIN; // empty where it is not built
    const char* hexfmt = HEXFMT_BIN;
    const char* earlier = nullptr; // an earlier farvik this one is held to
    const char* capturedir = "/dev/shm";
};

struct relayspec {
    const char* label;
    const char* argv[maxargs];
};

enum wiringkind { socketpairs, pipes, oneway, echo, tcp, tcp2pipe, tcp2tcp, pipe2tcp, capture, ratecap, pcapw };

// Which relays a wiring runs and how its figures are read: the everyday
// wirings run every relay and time round trips (main.cpp); the bulk ones
// move bytes one way at the machine's limit (bulk.cpp); the capture one
// times what -d costs (capture.cpp); the rate one what -l costs and how
// a capped direction waits (ratecap.cpp); the pcap one what -w costs
// (pcap.cpp).
enum wiringgroup { everyday, bulk, capturing, capping, pcapping };

struct wiringspec {
    wiringkind kind;
    wiringgroup group;
    const char* label;
};

extern const wiringspec wirings[];
constexpr int nwirings = 11;

// The driver's ends of one wiring. With sockets upw == downr and
// downw == upr, as the relay's 0 == 1 and 6 == 7.
struct ends {
    int upw;   // feeds the relay's descriptor 0
    int upr;   // drains its descriptor 7
    int downw; // feeds its descriptor 6
    int downr; // drains its descriptor 1
    bool sock;
    int relayfds[4]; // the relay's 0, 1, 6, 7
    pid_t pid;       // the relay, once started
};

struct childresult {
    pid_t pid;
    int status;
    rusage ru;
};

struct pumpresult {
    bool ok;
    double upmbs;
    double downmbs;
    double mbs; // all bytes moved over the time until the last one arrived
    double cpupergib;
    double rsskib;
    double secs; // from the start until the relay was reaped
};

struct rttresult {
    bool ok;
    double medus;
    double p99us;
    long rsskib;
};

// The two-write answers through one relay (answer.cpp): the median and 99th
// percentile of the times of those answered, in ms.
struct answerresult {
    bool ok;
    int answered;
    double medms;
    double p99ms;
};

// Set by any run that failed; the exit status says so.
extern bool failed;

// CPU pinning (cpus.cpp). -1: not pinned.
extern int relaycpu;
extern int drivercpus[4];
void choosecpus();
void pinto(int cpu);

// The spawner (spawner.cpp).
void startspawner();
pid_t startrelay(const char* const* argv, const int fds[4]);
bool waitrelay(childresult& res);
bool relayexited(const relayspec& r, const childresult& res);

// Wirings (wirings.cpp).
bool launch(const relayspec& r, wiringkind kind, ends& e);
void endwriting(const ends& e, int fd);
void closeends(const ends& e);
// Like socketpair, but a connection over loopback TCP; sv[0] connected,
// sv[1] accepted, both close-on-exec.
bool tcppair(int sv[2]);

// The bytes sent (pattern.cpp): direction d sends pattern[d][i % period];
// a read of up to one big chunk at any offset below the period is compared
// in one piece. The everyday wirings write and read a chunk at a time, the
// bulk ones a big chunk.
constexpr std::size_t chunk = std::size_t{64} * 1024;
constexpr std::size_t bigchunk = mib;
// Not a power of two, so that a piece delivered at the wrong offset does not
// happen to match the pattern.
constexpr std::size_t period = 65521;
extern unsigned char pattern[2][period + bigchunk];
void fillpatterns();
// Says on stderr where the first wrong bytes of a read came from, if from a
// pattern.
void misplaced(int pat, const char* name, const unsigned char* buf, std::size_t len, std::uint64_t got);

// The runs (throughput.cpp, latency.cpp, startup.cpp, libs.cpp, bulk.cpp).
pumpresult pump(const relayspec& r, wiringkind kind, std::uint64_t bytes);
// One way through a bulk wiring, 1 MiB writes and reads; each read checked
// at its head and tail, or whole with `fullcheck`.
pumpresult bulkpump(const relayspec& r, wiringkind kind, std::uint64_t bytes, bool fullcheck);
rttresult pingpong(const relayspec& r, wiringkind kind, int trips);
bool startup(const config& cfg, double& farvikus, double& trueus);
long rssfloor();
answerresult answers(const relayspec& r, int requests);
bool extralibs(const char* path, char* extra, std::size_t size);

// The driver's progress in one pump (throughput.cpp): bytes read so far and
// its threads still at work. watch() waits for the threads, and stops the
// relay if no byte arrives for a while.
extern std::atomic<std::uint64_t> arrived;
extern std::atomic<int> working;
void watch(const relayspec& r, pid_t pid);
double cpuseconds(const rusage& ru);

// Whether a relay is there to run: socat only when found, the earlier farvik
// only when given, the splice yardstick only where it is built.
inline bool present(const relayspec& r) { return r.argv[0] != nullptr && r.argv[0][0] != '\0'; }

// Arguments (args.cpp).
int usage();
bool parseargs(int argc, char** argv, config& cfg);
const char* findsocat();
inline bool chosen(const config& cfg, int w) { return (cfg.wirings & (1U << w)) != 0; }

// The figures of all rounds: per wiring and relay, one entry per round.
struct cell {
    std::vector<pumpresult> pumps;
    std::vector<rttresult> rtts;
};

// A wiring's cells are indexed by the relays of its group.
struct tally {
    cell cells[nwirings][maxrelays];
    int rounds = 0;
    answerresult answers[maxrelays] = {}; // measured once, after the rounds
    const char* captureoff = nullptr;     // why the capture wiring was not run
    std::vector<double> capturesize;      // bytes of capture per byte shown, per round
    const char* pcapoff = nullptr;        // why the pcap wiring's run with -w was not made
    std::uint64_t pcapbytes = 0;          // the size of the last pcap file, which dd writes
};

// The relays of the everyday wirings, in the order they take turns.
enum relayindex {
    farvikidx, minidx, farvikbigidx, farvikmidx, socat512idx, socatidx, socatbigidx, earlieridx, nrelays
};
// The relays of the bulk wirings, and of the capture wiring (the formatter
// counts as one: it is timed alike).
enum bulkindex { bulk64idx, bulk1midx, spliceidx, bulksocatidx, earlier64idx, earlier1midx, nbulkrelays };
enum captureindex { capturedidx, uncapturedidx, formatteridx, ncapturerelays };
// The relays of the rate wiring: each piece size uncapped and capped above
// what the link does, then two capped far below it, mostly waiting.
enum rateindex { free64idx, capped64idx, free1midx, capped1midx, waitingidx, waiting64idx, nraterelays };
enum pcapindex { pcappedidx, unpcappedidx, ddidx, npcaprelays };
static_assert(nrelays <= maxrelays && nbulkrelays <= maxrelays && ncapturerelays <= maxrelays &&
              nraterelays <= maxrelays && npcaprelays <= maxrelays);
// The relays whose two-write answers are timed.
inline bool answering(int relay)
{
    return relay == farvikidx || relay == minidx || relay == farvikbigidx || relay == socatidx;
}

// Reading the tally (report.cpp). A pump field's median over the rounds the
// relay finished; the median of the per-round ratio a / b over the rounds
// both finished (-1 if none); in how many rounds a run of the relay failed;
// the largest peak RSS of all the relay's runs in all chosen everyday wirings.
double figure(const cell& c, double pumpresult::*field);
double ratio(const cell& a, const cell& b, double pumpresult::*field);
int failures(const cell& c);
long peakrss(const config& cfg, const tally& t, int relay);

// The rounds of the bulk and capture wirings (bulk.cpp, capture.cpp): every
// relay of the group in turn, starting one further on each round.
void runbulk(const config& cfg, const relayspec* relays, int w, int round, tally& t);
void runcapture(const config& cfg, const relayspec* relays, int w, int round, tally& t);
void runratecap(const config& cfg, const relayspec* relays, int w, int round, tally& t);
// The bytes and the rate of the runs that mostly wait.
constexpr std::uint64_t waitingbytes = mib;
constexpr const char* waitingrate = "512k";
// The capture file of this run, on the memory file system of cfg.capturedir.
const char* capturepath(const config& cfg);
// Why farvik cannot be timed with `opt` ("-d" or "-w") writing to `path`,
// or nullptr if it can (capture.cpp): a short run on a few bytes first.
const char* probecapture(const config& cfg, const char* opt, const char* path);
// The median, over the rounds all three finished in wiring `w`, of relay
// `with`'s time over the time of `without` plus `yardstick`'s; -1 if there
// was none (capture.cpp, for the capture and pcap wirings).
double yardstickratio(const tally& t, int w, int with, int without, int yardstick);
// The first chosen wiring of group `g`, or -1.
int groupwiring(const config& cfg, wiringgroup g);
// The pcap wiring's rounds (pcap.cpp) and its file, beside the capture's.
void runpcap(const config& cfg, const relayspec* relays, int w, int round, tally& t);
const char* pcappath(const config& cfg);

// The report (report.cpp, bulkreport.cpp, capture.cpp) and the targets
// (targets.cpp, bulkreport.cpp, capture.cpp).
void header(int argc, char** argv, const config& cfg);
void footer(double seconds);
void printtable(const config& cfg, const relayspec* relays, const tally& t);
void printanswers(const config& cfg, const relayspec* relays, const tally& t);
void printbulk(const config& cfg, const relayspec* relays, const tally& t);
void printcapture(const config& cfg, const relayspec* relays, const tally& t);
void printratecap(const config& cfg, const relayspec* relays, const tally& t);
void ratecaptargets(const config& cfg, const relayspec* relays, const tally& t);
void printtargets(const config& cfg, const relayspec* relays, const relayspec* bulkrelays, const tally& t);
void bulktargets(const config& cfg, const relayspec* relays, const tally& t);
void capturetarget(const config& cfg, const tally& t);
void printpcap(const config& cfg, const relayspec* relays, const tally& t);
void pcaptarget(const config& cfg, const tally& t);
// One comparison of relay `mine` with `theirs` in wiring w, on a line that
// begins with `row` and is left open: throughput at least `faster` times
// theirs, CPU per GiB at most `leaner` times theirs.
void compare(const tally& t, int w, const relayspec* relays, int mine, int theirs, const char* row, const char* name,
             double faster, double leaner);
const char* metnot(bool met);
inline bool ingroup(const config& cfg, wiringgroup g)
{
    for (int w = 0; w < nwirings; ++w)
        if (chosen(cfg, w) && wirings[w].group == g)
            return true;
    return false;
}

inline double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench

#endif
