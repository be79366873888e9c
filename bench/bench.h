// farvik-bench: the records, settings and pieces its parts share.
//
// Each relay runs as a child with descriptors 0, 1, 6 and 7 wired the way a
// launcher would wire them; the driver's threads feed and check the bytes.

#ifndef FARVIK_BENCH_BENCH_H
#define FARVIK_BENCH_BENCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace bench {

constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
constexpr double gib = 1024.0 * 1024.0 * 1024.0;
constexpr int maxrelays = 4;
constexpr int maxargs = 12;

struct config {
    std::uint64_t bytes = 128 * mib;
    int rounds = 5;
    int trips = 5000;
    int starts = 1000;
    const char* farvik = FARVIK_BIN;
    const char* minrelay = MINRELAY_BIN;
    const char* socat = nullptr;
    bool nosocat = false;
    bool pin = true;
    unsigned wirings = 0; // bit per wiring; none given means all
};

struct relayspec {
    const char* label;
    const char* argv[maxargs];
};

enum wiringkind { socketpairs, pipes, oneway, echo };

struct wiringspec {
    wiringkind kind;
    const char* label;
};

extern const wiringspec wirings[];
constexpr int nwirings = 4;

// The driver's ends of one wiring. With socket pairs upw == downr and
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
    long rsskib;
};

struct rttresult {
    bool ok;
    double medus;
    double p99us;
    long rsskib;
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

// The runs (throughput.cpp, latency.cpp, startup.cpp, libs.cpp).
void fillpatterns();
pumpresult pump(const relayspec& r, wiringkind kind, std::uint64_t bytes);
rttresult pingpong(const relayspec& r, wiringkind kind, int trips);
bool startup(const config& cfg, double& farvikus, double& trueus);
long rssfloor();
bool extralibs(const char* path, char* extra, std::size_t size);

// Arguments (args.cpp).
int usage();
bool parseargs(int argc, char** argv, config& cfg);
const char* findsocat();
inline bool chosen(const config& cfg, int w) { return (cfg.wirings & (1U << w)) != 0; }

// The figures of all rounds, per wiring and relay, and the report (report.cpp).
struct cell {
    std::vector<double> up, down, mbs, cpu, rss, rttmed, rttp99;
    std::vector<double> mbsratio, cpuratio;
};

struct tally {
    cell cells[nwirings][maxrelays];
    std::vector<double> vssocat[nwirings];
    long farvikrss = 0;
};

constexpr int farvikidx = 0;
constexpr int minidx = 1;
constexpr int socat512idx = 2;

void header(int argc, char** argv, const config& cfg);
void printtable(const config& cfg, const relayspec* relays, int nrelays, const tally& t);
void printtargets(const config& cfg, const tally& t);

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
