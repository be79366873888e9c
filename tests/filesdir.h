#ifndef FARVIK_TESTS_FILESDIR_H
#define FARVIK_TESTS_FILESDIR_H

// For tests that hand farvik files of their own: a fixture that gives each
// test a directory of its own, removed with the files named through it, and
// the reading of a whole file. In the fixture umask is 022, so that the mode
// farvik gives a new file shows through.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The whole of the file at `path`; empty when it cannot be read.
inline std::string slurp(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

struct FilesDir : ::testing::Test {
    std::string dir;
    std::vector<std::string> made;

    void SetUp() override
    {
        char tmpl[] = "/tmp/farvik-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        umask(022);
    }
    void TearDown() override
    {
        for (const std::string& f : made)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    // The path of `name` in the directory, removed at the end.
    std::string file(const std::string& name)
    {
        made.push_back(dir + "/" + name);
        return made.back();
    }
};

#endif
