#ifndef FARVIK_TESTS_FAULT_FAULTENV_H
#define FARVIK_TESTS_FAULT_FAULTENV_H

// Test side of the fault layer: the environment that preloads it into the
// child, and the counts it leaves behind.

#include <cstdint>
#include <string>
#include <vector>

#include "faultcounts.h"

namespace fault {

// Path of the preloaded layer.
const char* librarypath();

// A fresh counts file for one run; removed when the object goes away.
struct countsfile {
    countsfile();
    ~countsfile();
    countsfile(const countsfile&) = delete;
    countsfile& operator=(const countsfile&) = delete;
    std::string path;
};

// Entries for harness::setup::env: preload the layer with these rules (see
// fault.cpp for their form), count into `file`, and with stdouterrno != 0
// make every write to descriptor 1 that succeeds leave errno at that value.
std::vector<std::string> env(const std::string& rules, const countsfile& file, int stdouterrno = 0);

// The same with no counts kept, for a row that only needs a call to fail.
std::vector<std::string> env(const std::string& rules);

// The counts of the run; false when the layer never mapped the file.
bool read(const countsfile& file, counts& out);

// One count: `slot` is a descriptor 0..15, otherslot or totalslot.
std::uint64_t get(const counts& c, callid call, int slot);

} // namespace fault

#endif
