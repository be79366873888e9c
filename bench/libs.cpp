// farvik-bench: the run-time libraries farvik needs, as ldd names them.

#include <cstdio>
#include <cstring>

#include "bench.h"

namespace bench {

// Lists what ldd names besides libc and the loader; false if ldd cannot run.
bool extralibs(const char* path, char* extra, std::size_t size)
{
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "ldd '%s' 2>&1", path);
    FILE* p = popen(cmd, "r");
    if (p == nullptr)
        return false;
    extra[0] = '\0';
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char name[256];
        if (std::sscanf(line, " %255s", name) != 1)
            continue;
        const char* base = std::strrchr(name, '/');
        base = base != nullptr ? base + 1 : name;
        if (std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "ld-linux", 8) == 0 ||
            std::strncmp(base, "linux-vdso", 10) == 0 || std::strncmp(base, "linux-gate", 10) == 0)
            continue;
        const std::size_t used = std::strlen(extra);
        std::snprintf(extra + used, size - used, "%s%s", used != 0 ? " " : "", base);
    }
    return pclose(p) == 0;
}

} // namespace bench
