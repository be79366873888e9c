#ifndef FARVIK_TESTS_SIDES_H
#define FARVIK_TESTS_SIDES_H

// The two directions farvik relays, as one table the suites share: 0 feeds
// 7 ("Zero") and 6 feeds 1 ("Six"). A test that runs the same case in both
// directions takes a side and reaches every end, wiring, option and output
// through it.

#include <ostream>
#include <string>

#include "harness.h"

namespace sides {

struct side {
    const char* name;                  // "Zero" or "Six", for test names
    int infd;                          // the child's input: 0 or 6
    int outfd;                         // where its bytes go: 7 or 1
    const char* swallow;               // the option awaiting a string on the input
    const char* greeting;              // the option greeting the output
    int harness::child::*in;           // our end feeding the input
    int harness::child::*out;          // our end reading the output
    int harness::child::*otherin;      // the other direction's ends
    int harness::child::*otherout;
    harness::wire harness::setup::*inwire;
    harness::wire harness::setup::*outwire;
    harness::wire harness::setup::*otherinwire;
    harness::wire harness::setup::*otheroutwire;
    std::string harness::result::*got;       // the output's bytes in a result
    std::string harness::result::*othergot;
    bool harness::traffic::*slow;            // read the output slowly
};

inline const side zero{"Zero", 0, 7, "-S", "-m",
                       &harness::child::to0, &harness::child::from7,
                       &harness::child::to6, &harness::child::from1,
                       &harness::setup::fd0, &harness::setup::fd7,
                       &harness::setup::fd6, &harness::setup::fd1,
                       &harness::result::out7, &harness::result::out1,
                       &harness::traffic::slow7};

inline const side six{"Six", 6, 1, "-s", "-M",
                      &harness::child::to6, &harness::child::from1,
                      &harness::child::to0, &harness::child::from7,
                      &harness::setup::fd6, &harness::setup::fd1,
                      &harness::setup::fd0, &harness::setup::fd7,
                      &harness::result::out1, &harness::result::out7,
                      &harness::traffic::slow1};

inline const side& other(const side& s) { return s.infd == 0 ? six : zero; }

inline void PrintTo(const side& s, std::ostream* os) { *os << s.name; }

// collect() with `mine` fed into the side's input and `theirs` into the
// other one.
inline harness::result collect(harness::child& c, const side& s, const std::string& mine,
                               const std::string& theirs, const harness::traffic& t = {},
                               int deadline_ms = 10000)
{
    return s.infd == 0 ? harness::collect(c, mine, theirs, t, {}, deadline_ms)
                       : harness::collect(c, theirs, mine, t, {}, deadline_ms);
}

} // namespace sides

#endif
