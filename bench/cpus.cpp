// farvik-bench: which CPUs the relay and the driver's threads run on.
//
// Each relay runs on a CPU of its own and each of the driver's four threads
// on another, when there are enough: migrations and shared cores otherwise
// swing the figures by several percent from one run to the next.

#include <sched.h>

#include "bench.h"

namespace bench {

int relaycpu = -1;
int drivercpus[4] = {-1, -1, -1, -1};

void choosecpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 6)
        return;
    // The last ones: the first CPUs tend to carry the rest of the system.
    int cpus[5];
    int n = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0 && n < 5; --c)
        if (CPU_ISSET(c, &set))
            cpus[n++] = c;
    relaycpu = cpus[0];
    for (int i = 0; i < 4; ++i)
        drivercpus[i] = cpus[4 - i];
}

void pinto(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

} // namespace bench
