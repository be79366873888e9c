#ifndef FARVIK_TESTS_FILESDIR_H
#define FARVIK_TESTS_FILESDIR_H

// A fixture for tests that hand farvik files of their own: each test has a
// directory of its own, removed with the files named through it. umask is
// 022, so that the mode farvik gives a new file shows through.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
