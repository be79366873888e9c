// farvik-bench: start-up. How long `farvik -V` takes from spawn to exit
// against /bin/true, and the peak RSS of /bin/true started the way the relays
// are, the floor of the RSS figures.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include "bench.h"

extern char** environ;

namespace bench {

namespace {

double timedrun(const char* const* argv, const posix_spawn_file_actions_t& fa)
{
    const double t = now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return now() - t;
}

} // namespace

// Median start-up times of `farvik -V` and /bin/true, run in turn.
bool startup(const config& cfg, double& farvikus, double& trueus)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* const vargv[] = {cfg.farvik, "-V", nullptr};
    const char* const targv[] = {"/bin/true", nullptr};
    std::vector<double> fv;
    std::vector<double> tv;
    bool ok = true;
    for (int i = 0; ok && i < cfg.starts; ++i) {
        const double a = timedrun(vargv, fa);
        const double b = timedrun(targv, fa);
        ok = a >= 0 && b >= 0;
        fv.push_back(a * 1e6);
        tv.push_back(b * 1e6);
    }
    posix_spawn_file_actions_destroy(&fa);
    farvikus = median(fv);
    trueus = median(tv);
    return ok;
}

// Peak RSS of /bin/true started the way the relays are: the floor of that figure.
long rssfloor()
{
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int fds[4] = {fd, fd, fd, fd};
    const char* const argv[] = {"/bin/true", nullptr};
    childresult res{};
    if (fd == -1 || startrelay(argv, fds) == -1 || !waitrelay(res))
        return -1;
    return res.ru.ru_maxrss;
}

} // namespace bench
