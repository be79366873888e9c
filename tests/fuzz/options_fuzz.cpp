// The command line: the input, split at NUL bytes, is argv after "farvik".
// parseoptions must agree with the model of the option rules in
// optionmodel.h, on the request, on every value, on where the operands
// start and on the value it refused, and must leave argv in its order.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "front/options.h"
#include "optionmodel.h"

namespace {

constexpr int maxwords = 24;

request asked(optionmodel::ask a)
{
    switch (a) {
    case optionmodel::ask::usage: return request::usage;
    case optionmodel::ask::version: return request::version;
    case optionmodel::ask::versionusage: return request::versionusage;
    case optionmodel::ask::relay: break;
    }
    return request::relay;
}

[[noreturn]] void disagree(const char* what)
{
    std::fprintf(stderr, "options: parseoptions and the model disagree on %s\n", what);
    std::abort();
}

void compare(request r, const settingsrec& a, const refusal& why, int operand, const optionmodel::line& want)
{
    if (r != asked(want.r))
        disagree("the request");
    // The refused text is the argument string itself, or the rest of its word.
    if (why.opt != want.refused || why.value != want.refusedvalue)
        disagree("the value refused");
    if ((why.opt != 0) != (why.allowed != nullptr && *why.allowed != '\0'))
        disagree("what a refusal says is allowed");
    // After a usage outcome the values parsed so far are of no use to anyone.
    if (r == request::usage)
        return;
    if (a.verbosity != want.verbosity || a.quiet != want.quiet)
        disagree("a count (-v, -q)");
    // A text is the argument string itself, not a copy of it.
    if (a.greetsrc != want.greetsrc || a.greetdst != want.greetdst || a.swallowsrc != want.swallowsrc ||
        a.swallowdst != want.swallowdst || a.capture != want.capture || a.pcap != want.pcap)
        disagree("a text (-M, -m, -S, -s, -d, -w)");
    if (a.piece != want.piece || a.idlems != want.idlems)
        disagree("a value (-b, -t)");
    if (a.proxysrc != want.proxysrc || a.proxydst != want.proxydst)
        disagree("a PROXY header version (-P, -p)");
    if (a.ratesrc != want.ratesrc || a.ratedst != want.ratedst || a.keepalive != want.keepalive)
        disagree("a rate or the keep-alive time (-L, -l, -K)");
    if (a.traceerr != want.traceerr || a.endfirst != want.endfirst || a.keepopen != want.keepopen ||
        a.crlf != want.crlf || a.summary != want.summary)
        disagree("a switch (-E, -e, -k, -C, -r)");
    if (operand != want.operand)
        disagree("where the operands start");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    static char name[] = "farvik";
    std::vector<char*> argv{name};
    for (std::size_t at = 0; at < size && argv.size() < maxwords; at += std::strlen(&text[at]) + 1)
        argv.push_back(&text[at]);
    const auto argc = static_cast<int>(argv.size());
    const std::vector<char*> given = argv;
    argv.push_back(nullptr);

    const optionmodel::line want = optionmodel::parse(argc, argv.data());
    // Twice: the second parse must not depend on where the first stopped.
    for (int round = 0; round < 2; ++round) {
        settingsrec got{};
        refusal why{'?', "stale", "stale"};
        const request r = parseoptions(argc, argv.data(), got, &why);
        compare(r, got, why, optind, want);
        for (int k = 0; k < argc; ++k)
            if (argv[static_cast<std::size_t>(k)] != given[static_cast<std::size_t>(k)])
                disagree("the order of argv (it must not be permuted)");
    }
    return 0;
}
