// Removing models and engine versions: split sets, emptied folders, and the confinement.
#include <gtest/gtest.h>

#include "models/removal.hpp"
#include "support.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;
using test::failure_of;
using test::put_file;
using test::tree;

// Runs gguf_remove and koboldcpp_remove on a scratch tree, then checks both the failure word and
// which files are left. An empty word means the removal went through, and "outside" that the path
// is not one the call may remove. The server is passed along but never started here, so nothing
// counts as in use.
struct Removal : ::testing::Test {
    test::ScratchDir dir;
    core::Runtime runtime;
    core::HttpEngine http{runtime};
    KcppServer server{runtime, http, KcppServerOptions{.engines_dir = [this] { return dir / "engines"; }}};
    ModelFolders folders{.default_dir = dir / "models"};
    std::string remove(const fs::path& p) {
        return failure_of([&] { gguf_remove(folders, server, p.string()); });
    }
};

TEST_F(Removal, SplitSetGoesWholeAndEmptiedFoldersWithIt) {
    const auto repo = dir / "models/org/repo";
    for (const char* n :
         {"Big-00001-of-00003.gguf", "BIG-00002-of-00003.gguf", "big-00003-of-00003.gguf", "big-00001-of-00002.gguf"})
        put_file(repo / n);
    // Naming any part removes the set. Parts match whatever their letter case, but the count must
    // agree, so the file "of-00002" is not part of this set.
    EXPECT_EQ(remove(repo / "BIG-00002-of-00003.gguf"), "");
    EXPECT_EQ(tree(repo), std::set<std::string>{"big-00001-of-00002.gguf"});  // another count stays

    EXPECT_EQ(remove(repo / "big-00001-of-00002.gguf"), "");
    EXPECT_FALSE(fs::exists(dir / "models/org"));  // repo and org emptied and removed
    EXPECT_TRUE(fs::exists(dir / "models"));

    put_file(dir / "models/top.gguf");
    EXPECT_EQ(remove(dir / "models/top.gguf"), "");
    EXPECT_TRUE(fs::exists(dir / "models"));  // a root is never removed
}

TEST_F(Removal, OutsideTheConfinement) {
    put_file(dir / "models/notes.txt");
    put_file(dir / "elsewhere/m.gguf");
    put_file(dir / "lm/pub/m.gguf");
    fs::create_directories(dir / "models/dir.gguf");
    fs::create_symlink(dir / "elsewhere/m.gguf", dir / "models/link.gguf");
    // Knowing LM Studio's folder does not permit removal there; the same path is accepted below
    // once that folder is the chosen one.
    folders.lmstudio = dir / "lm";
    folders.chosen = dir / "chosen";
    fs::create_directories(dir / "chosen");
    // The link and the path with ".." both begin inside the models folder but lead out of it, so
    // comparing the leading text would not be enough.
    for (const auto& p :
         {dir / "models/notes.txt", dir / "models/none.gguf", dir / "elsewhere/m.gguf", dir / "lm/pub/m.gguf",
          dir / "models/dir.gguf", dir / "models/link.gguf", dir / "models/../elsewhere/m.gguf"})
        EXPECT_EQ(remove(p), "outside") << p;
    EXPECT_TRUE(fs::exists(dir / "elsewhere/m.gguf"));

    // LM Studio's folder chosen as the models folder: its models may go.
    folders.chosen = dir / "lm";
    EXPECT_EQ(remove(dir / "lm/pub/m.gguf"), "");
}

TEST_F(Removal, EngineVersionFoldersOnly) {
    put_file(dir / "engines/1.98/koboldcpp-linux-x64");
    put_file(dir / "engines/1.98/sub/file");
    put_file(dir / "engines/stray");
    auto rm = [&](const fs::path& p) {
        return failure_of([&] { koboldcpp_remove(dir / "engines", server, p.string()); });
    };
    // Only a folder directly under the engines folder qualifies: not that folder itself, a file in
    // it, or anything deeper.
    for (const auto& p : {dir / "engines", dir / "engines/stray", dir / "engines/1.98/sub",
                          dir / "engines/1.98/koboldcpp-linux-x64", dir / "engines/none", dir / "models"})
        EXPECT_EQ(rm(p), "outside") << p;
    // A trailing slash still names the version folder, which goes with everything in it.
    EXPECT_EQ(rm(dir / "engines/1.98/"), "");
    EXPECT_EQ(tree(dir / "engines"), std::set<std::string>{"stray"});
}

}  // namespace
}  // namespace ovik::models
