// Where the resource folder is found: the working directory's first, else the first place
// that holds one, a folder named rsrc/ (not a file), the installed layout before the
// executable's own folder; the source tree is never looked at.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Resources.h"

namespace fs = std::filesystem;

namespace {

class ResourcesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/tonarelle-resources-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_root = fs::canonical(folder).string();
        for (const char* name : {"empty", "with/rsrc", "file", "link"})
            fs::create_directories(At(name));
        std::ofstream(At("file/rsrc")) << "not a folder\n";
        fs::create_directory_symlink(At("with/rsrc"), At("link/rsrc"));
    }
    void TearDown() override { fs::remove_all(m_root); }
    std::string At(const std::string& name) const { return m_root + "/" + name; }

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
        {{At("empty"), At("link")}, At("link")}, // a link to a folder is
        {{At("empty"), At("file"), At("missing")}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.places));
        EXPECT_EQ(FindResourceFolder(c.places), c.found);
    }
}

// An installed program (<prefix>/bin/tonarelle) uses its own installed copy
// (<prefix>/share/tonarelle/rsrc), even with an rsrc/ beside it; then the folder it is in.
TEST_F(ResourcesTest, InstalledCopyBeforeTheExecutablesFolder)
{
    const std::vector<std::string> places = ResourcePlaces(At("prefix/bin/tonarelle"));
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], At("prefix/share/tonarelle"));
    EXPECT_EQ(places[1], At("prefix/bin"));
    for (const std::string& place : places)
        fs::create_directories(place + "/rsrc");
    EXPECT_EQ(FindResourceFolder(places), places[0]);
    fs::remove_all(places[0]);
    EXPECT_EQ(FindResourceFolder(places), places[1]);
    EXPECT_EQ(ResourcePlaces("/tonarelle"), (std::vector<std::string>{"/share/tonarelle", "/"}));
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

// From a folder without rsrc/, the first place's is used, its links resolved, and one line
// says which; where no place holds one, the line says where it looked.
TEST_F(ResourcesTest, WorkingDirectoryWithoutRsrcSaysWhichFolderIsUsed)
{
    struct Case
    {
        std::vector<std::string> places;
        std::string folder;
        std::string said;
    };
    const Case cases[] = {
        {{At("file"), At("link")}, At("with/rsrc"),
         "Resources: the working directory " + At("empty") + " holds no rsrc/: using " + At("with/rsrc") + "\n"},
        {{At("file"), At("missing")}, "",
         "Resources: no rsrc/ in the working directory " + At("empty") + ", nor in " + At("file") + ", nor in " +
             At("missing") + ": pictures, sounds and font are missing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EXIT(
            {
                if (chdir(At("empty").c_str()) != 0)
                    exit(2);
                fprintf(stderr, "folder %s\n", ChooseResourceFolder(c.places).c_str());
                exit(0);
            },
            ::testing::ExitedWithCode(0), "^" + c.said + "folder " + c.folder + "\n$");
    }
}

// A program whose folder holds no rsrc/, and has no installed copy beside it (these tests'
// own executable, away from the source tree), finds none: it keeps the names as they are.
// It used to take the source tree's, whose path it carried.
TEST_F(ResourcesTest, ExecutableAwayFromAnyRsrcFindsNone)
{
    char executable[4096];
    const ssize_t size = readlink("/proc/self/exe", executable, sizeof executable - 1);
    ASSERT_GT(size, 0);
    const std::vector<std::string> places = ResourcePlaces(std::string(executable, static_cast<size_t>(size)));
    ASSERT_FALSE(FindResourceFolder(places).has_value()) << places.at(1);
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
        "^Resources: no rsrc/ in the working directory " + At("empty") + ", nor in " + places.at(0) + ", nor in " +
            places.at(1) + ": pictures, sounds and font are missing\npath rsrc/img/Background.png\n$");
}

} // namespace
