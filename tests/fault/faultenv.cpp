#include "faultenv.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// farvik is built with the same flags as this test. Under AddressSanitizer
// its runtime insists on being the first library loaded, but the layer must
// come first so that its malloc sees farvik's calls (and passes them on to
// the sanitizer's).
#if defined(__SANITIZE_ADDRESS__)
#define FAULT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_UNDER_ASAN 1
#endif
#endif

namespace fault {

namespace {

void allowpreloadfirst()
{
#ifdef FAULT_UNDER_ASAN
    // The harness passes this process's environment on, ahead of the
    // entries of the setup, so the option goes in here.
    static const bool done = [] {
        const char* old = std::getenv("ASAN_OPTIONS");
        std::string opts = old != nullptr && *old != '\0' ? std::string(old) + ":" : std::string();
        opts += "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        return true;
    }();
    (void)done;
#endif
}

} // namespace

const char* librarypath() { return FAULT_LIBRARY; }

countsfile::countsfile()
{
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/farvik-counts-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd == -1) {
        std::perror("mkstemp");
        std::abort();
    }
    close(fd);
    path = tmpl;
}

countsfile::~countsfile() { unlink(path.c_str()); }

std::vector<std::string> env(const std::string& rules)
{
    allowpreloadfirst();
    return {
        "LD_PRELOAD=" + std::string(librarypath()),
        "FAULT_RULES=" + rules,
        // The layer also reaches a wrapper the harness may run farvik under
        // (valgrind passes LD_PRELOAD on to the program it runs); it must
        // act in farvik alone.
        "FAULT_TARGET=" + std::string(FAULT_PROGRAM),
    };
}

std::vector<std::string> env(const std::string& rules, const countsfile& file, int stdouterrno)
{
    std::vector<std::string> e = env(rules);
    e.push_back("FAULT_COUNTS=" + file.path);
    if (stdouterrno != 0)
        e.push_back("FAULT_STDOUT_ERRNO=" + std::to_string(stdouterrno));
    return e;
}

bool read(const countsfile& file, counts& out)
{
    out = counts{};
    const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const ssize_t n = pread(fd, &out, sizeof out, 0);
    close(fd);
    return n == static_cast<ssize_t>(sizeof out) && out.magic == countsmagic;
}

std::uint64_t get(const counts& c, callid call, int slot) { return c.n[call][slot]; }

} // namespace fault
