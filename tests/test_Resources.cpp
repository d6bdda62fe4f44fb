// Where the resource folder is found: the working directory's first, else the first place
// that holds one, a folder named rsrc/ (not a file).

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Resources.h"

namespace {

class ResourcesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/tonarelle-resources-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_root = folder;
        for (const char* name : {"empty", "with", "with/rsrc", "file"})
            ASSERT_EQ(mkdir((m_root + "/" + name).c_str(), 0700), 0);
        FILE* f = fopen((m_root + "/file/rsrc").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    void TearDown() override
    {
        for (const char* name : {"file/rsrc"})
            unlink((m_root + "/" + name).c_str());
        for (const char* name : {"with/rsrc", "with", "empty", "file", ""})
            rmdir((m_root + "/" + name).c_str());
    }
    std::string At(const char* name) const { return m_root + "/" + name; }

    std::string m_root;
};

TEST_F(ResourcesTest, FirstPlaceThatHoldsAFolderNamedRsrc)
{
    struct Case
    {
        std::vector<std::string> places;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {{At("with"), At("empty")}, At("with")},
        {{At("empty"), At("with")}, At("with")},
        {{At("file"), At("with")}, At("with")}, // a file named rsrc is not the folder
        {{At("empty"), At("file"), At("missing")}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.places));
        EXPECT_EQ(FindResourceFolder(c.places), c.found);
    }
}

// The unit tests run from the source folder: names stay as they are, and nothing is said.
TEST_F(ResourcesTest, WorkingDirectoryWithRsrcKeepsTheNames)
{
    EXPECT_EXIT(
        {
            const bool same = ResourcePath("rsrc/img/Background.png") == "rsrc/img/Background.png";
            fprintf(stderr, same ? "same\n" : "changed\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^same\n$");
}

// From a folder without rsrc/, the source tree's is used, and one line says so.
TEST_F(ResourcesTest, WorkingDirectoryWithoutRsrcUsesTheSourceTrees)
{
    const std::string source = ResourcePlaces().at(0);
    ASSERT_TRUE(FindResourceFolder({source}).has_value()) << source;
    EXPECT_EXIT(
        {
            if (chdir(At("empty").c_str()) != 0)
                exit(2);
            const std::string path = ResourcePath("rsrc/img/Background.png");
            ResourcePath("rsrc/font/SAOUITT-Regular.ttf"); // said once
            fprintf(stderr, "path %s\n", path.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^Resources: the working directory " + At("empty") + " holds no rsrc/: using " + source +
            "/rsrc\npath " + source + "/rsrc/img/Background.png\n$");
}

} // namespace
