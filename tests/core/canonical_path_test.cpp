/*
 * Resolves paths over a small tree of real folders, files and links, and checks which of them
 * count as a folder directly inside a listed one. SetUp builds the tree in a new temporary folder
 * before each test and TearDown removes it, so no test sees another's changes. Answers are
 * compared as whole paths, so a right folder under an unresolved name still fails.
 */
#include "core/canonical_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/error.hpp"

namespace ovik::core {
namespace {

namespace fs = std::filesystem;

struct CanonicalPath : ::testing::Test {
    fs::path root;  // canonical itself, so expected values can be built from it

    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string, and `tmpl`
        // names the new folder afterwards.
        std::string tmpl = (fs::path(::testing::TempDir()) / "canon-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = fs::canonical(tmpl);
        fs::create_directories(root / "F" / "inside" / "deeper");
        fs::create_directories(root / "G" / "other");
        fs::create_directories(root / "real" / "target");
        std::ofstream(root / "F" / "file.txt") << "x";
        fs::create_directory_symlink(root / "F", root / "linkF");
        // Stands in G but leads into F, which tells apart where a link lies and where it goes.
        fs::create_directory_symlink(root / "F" / "inside", root / "G" / "link-inside");
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(CanonicalPath, ResolvesFilesFoldersDotsAndLinks) {
    EXPECT_EQ(canonical_path(root / "F" / "file.txt"), root / "F" / "file.txt");
    EXPECT_EQ(canonical_path(root / "F" / "inside" / ".." / "." / "inside"), root / "F" / "inside");
    EXPECT_EQ(canonical_path(root / "linkF" / "inside"), root / "F" / "inside");
    EXPECT_TRUE(canonical_path(root / "F").is_absolute());
}

TEST_F(CanonicalPath, FailsWithTheSystemTextForWhatDoesNotExist) {
    try {
        canonical_path(root / "missing");
        FAIL() << "no failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    EXPECT_THROW(canonical_path(""), Error);
    EXPECT_THROW(canonical_path(root / "F" / "file.txt" / "x"), Error);  // "Not a directory"
}

TEST_F(CanonicalPath, InsideFoldersTakesOnlyAFolderDirectlyInAListedOne) {
    const std::vector<fs::path> listed = {root / "F"};
    const fs::path inside = root / "F" / "inside";
    struct Case {
        fs::path path;
        std::optional<fs::path> answer;
    };
    const Case cases[] = {
        {inside, inside},
        {root / "F" / "." / "inside" / ".." / "inside", inside},
        {root / "linkF" / "inside", inside},        // through a link on the way
        {root / "G" / "link-inside", inside},       // a link to a folder in F
        {root / "F" / "Inside", std::nullopt},      // other letter case names nothing here
        {root / "F" / "file.txt", std::nullopt},    // a file
        {inside / "deeper", std::nullopt},          // two levels below
        {root / "F", std::nullopt},                 // the listed folder itself
        {root / "F" / "missing", std::nullopt},
        {root / "G" / "other", std::nullopt},       // in an unlisted folder
        {"/", std::nullopt},                        // no parent
        {"", std::nullopt},
    };
    // What counts is the parent of the resolved path: linkF/inside resolves to F/inside, whose
    // parent F is listed, while F/inside/deeper has the parent F/inside, which is not.
    for (const auto& c : cases) EXPECT_EQ(path_inside_folders(listed, c.path), c.answer) << c.path;
}

TEST_F(CanonicalPath, InsideFoldersResolvesTheListAndPassesOverMissingFolders) {
    EXPECT_EQ(path_inside_folders({}, root / "F" / "inside"), std::nullopt);
    // The first two entries cannot be resolved and must not end the search; the third goes up from
    // G to the root and through linkF to F.
    const std::vector<fs::path> listed = {root / "nothing-here", "", root / "G" / ".." / "linkF"};
    EXPECT_EQ(path_inside_folders(listed, root / "F" / "inside"), root / "F" / "inside");
    // The parent path of "/" is "/" itself, so comparing parents alone would wrongly accept this
    // case.
    const std::vector<fs::path> root_listed = {"/"};
    EXPECT_EQ(path_inside_folders(root_listed, "/tmp/.."), std::nullopt);  // "/" is no folder inside "/"
}

}  // namespace
}  // namespace ovik::core
