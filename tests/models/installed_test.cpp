// What koboldcpp_installed lists: engines newest first, models found in the folders, split
// models, the removable flag, and the models folders.
#include <gtest/gtest.h>

#include "models/installed_engines.hpp"
#include "models/model_folders.hpp"
#include "support.hpp"

namespace ovik::models {
namespace {

using test::put_file;

// Reduces the engines to their versions, so that one comparison checks both the order and the
// absence of extras.
std::vector<std::string> versions(const std::vector<KcppEngine>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.version);
    return out;
}

std::vector<std::string> names(const KcppInstalled& i) {
    std::vector<std::string> out;
    for (const auto& m : i.models) out.push_back(m.name);
    return out;
}

// The pointer leads into `i.models` and is valid only until that result is destroyed or assigned
// again. It is null when the name is not listed.
const KcppModel* find(const KcppInstalled& i, const std::string& name) {
    for (const auto& m : i.models)
        if (m.name == name) return &m;
    return nullptr;
}

// An engine counts when its version folder holds a finished program file, so `4.0` with only a
// text file and a stray file beside the folders are left out.
TEST(Engines, NewestFirstAndOnlyFinished) {
    test::ScratchDir dir;
    const auto engines = dir / "engines";
    EXPECT_TRUE(koboldcpp_engines_list(engines).empty());  // no folder at all
    for (const char* v : {"1.99", "1.100", "2.0", "2.0-pre1", "1.99.9"})
        put_file(engines / v / "koboldcpp-linux-x64", "12345");
    put_file(engines / "3.0/koboldcpp-linux-x64.part");  // unfinished
    put_file(engines / "4.0/readme.txt");
    put_file(engines / "stray-file");
    std::filesystem::create_directories(dir / "elsewhere/5.0");
    put_file(dir / "elsewhere/5.0/koboldcpp");
    // A version folder may be a symbolic link, and the program in it may be called plain
    // `koboldcpp`; `5.0` is listed on both counts.
    std::filesystem::create_directory_symlink(dir / "elsewhere/5.0", engines / "5.0");

    const auto list = koboldcpp_engines_list(engines);
    // Parts of a version compare as numbers, which puts 1.100 above 1.99. A version that continues
    // another ranks above it: 1.99.9 over 1.99, and 2.0-pre1 over 2.0.
    EXPECT_EQ(versions(list), (std::vector<std::string>{"5.0", "2.0-pre1", "2.0", "1.100", "1.99.9", "1.99"}));
    EXPECT_EQ(list[1].path, (engines / "2.0-pre1/koboldcpp-linux-x64").string());
    EXPECT_EQ(list[1].bytes, 5u);
}

// `dir` must be declared before `folders`, whose initializer uses it. `scan` reads `folders` anew
// at each call, so a test can change them and scan again.
struct Scan : ::testing::Test {
    test::ScratchDir dir;
    ModelFolders folders{.default_dir = dir / "models"};
    KcppInstalled scan() const { return koboldcpp_scan_installed(folders, dir / "engines"); }
};

// The files sit at different depths to show the limits of the walk: `a/b/c/deep.gguf`, three
// folders down, is found and the one four down is not. The projector file with `mmproj` in its
// name and the file in the dot folder are skipped too.
TEST_F(Scan, ModelsSplitsDepthAndOrder) {
    const auto d = dir / "models";
    put_file(d / "b.gguf");
    put_file(d / "A.gguf");
    put_file(d / "c.GGUF");
    put_file(d / "llava-mmproj-f16.gguf");
    put_file(d / "notes.txt");
    // The two parts differ in case and still form one model. It is listed under the name of part 1
    // with the sizes added: 3 + 2 = 5 bytes.
    put_file(d / "x/MODEL-00001-of-00002.GGUF", "aaa");
    put_file(d / "x/model-00002-of-00002.gguf", "bb");
    put_file(d / "y/half-00001-of-00002.gguf");  // part 2 missing
    put_file(d / "a/b/c/deep.gguf");
    put_file(d / "a/b/c/d/too-deep.gguf");
    put_file(d / ".cache/hidden.gguf");

    const auto r = scan();
    // Sorted by file name without regard to case, whatever subfolder a file lies in.
    EXPECT_EQ(names(r),
              (std::vector<std::string>{"A.gguf", "b.gguf", "c.GGUF", "deep.gguf", "MODEL-00001-of-00002.GGUF"}));
    const auto* split = find(r, "MODEL-00001-of-00002.GGUF");
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->bytes, 5u);
    // `folder` is the models folder the walk began at, not the subfolder `x`.
    EXPECT_EQ(split->folder, d.string());
    EXPECT_TRUE(split->removable);
    EXPECT_TRUE(r.engines.empty());

    const nlohmann::json j = nlohmann::ordered_json(r);
    // The count of four also proves that `chosenDir` and `lmstudioDir` are left out while they are
    // not set.
    EXPECT_EQ(j.size(), 4u);  // supported, engines, models, defaultDir
    EXPECT_EQ(j["supported"], true);
    EXPECT_EQ(j["defaultDir"], d.string());
}

// Whether a model is removable depends on the folder it was found through: the default and the
// chosen folder give true, LM Studio's gives false.
TEST_F(Scan, FoldersAndRemovable) {
    const auto lm = dir / "lmstudio/models";
    put_file(lm / "pub/repo/lm.gguf");
    put_file(dir / "models/own.gguf");
    put_file(dir / "chosen/mine.gguf");
    folders.chosen = dir / "chosen";
    folders.lmstudio = lm;

    auto r = scan();
    EXPECT_EQ(names(r), (std::vector<std::string>{"lm.gguf", "mine.gguf", "own.gguf"}));
    EXPECT_FALSE(find(r, "lm.gguf")->removable);
    EXPECT_EQ(find(r, "lm.gguf")->folder, lm.string());
    EXPECT_TRUE(find(r, "mine.gguf")->removable);
    EXPECT_TRUE(find(r, "own.gguf")->removable);
    const nlohmann::json j = nlohmann::ordered_json(r);
    EXPECT_EQ(j["chosenDir"], (dir / "chosen").string());
    EXPECT_EQ(j["lmstudioDir"], lm.string());

    // LM Studio's folder chosen as the models folder: its models are removable.
    folders.chosen = lm;
    r = scan();
    EXPECT_TRUE(find(r, "lm.gguf")->removable);
    EXPECT_EQ(find(r, "lm.gguf")->folder, lm.string());  // walked once, as the chosen folder

    // The chosen folder equal to the default folder: walked once, under the chosen text.
    folders.chosen = dir / "models";
    folders.lmstudio.reset();
    r = scan();
    // Had the folder been walked twice, `own.gguf` would appear twice.
    EXPECT_EQ(names(r), std::vector<std::string>{"own.gguf"});
}

TEST(ModelsDirResolve, SettingAndLmStudio) {
    test::ScratchDir dir;
    // A setting that is blank or a relative path counts as no choice.
    for (const char* bad : {"", "  ", "relative/dir"})
        EXPECT_FALSE(models_dir_resolve(std::string(bad), dir / "models", std::nullopt).chosen) << bad;
    EXPECT_EQ(models_dir_resolve(" /abs/dir \n", dir / "models", std::nullopt).chosen,
              std::filesystem::path("/abs/dir"));

    const auto home = dir / "lmhome";
    std::filesystem::create_directories(home);
    EXPECT_FALSE(models_dir_resolve(std::nullopt, dir / "models", home).lmstudio);  // no models folder yet
    std::filesystem::create_directories(home / "models");
    EXPECT_EQ(models_dir_resolve(std::nullopt, dir / "models", home).lmstudio, home / "models");
    std::filesystem::create_directories(dir / "dl");
    // The spaces inside the quotes on both sides of the path are deliberate: the setting is
    // trimmed before use.
    put_file(home / "settings.json", R"({"downloadsFolder":" )" + (dir / "dl").string() + R"( "})");
    EXPECT_EQ(models_dir_resolve(std::nullopt, dir / "models", home).lmstudio, dir / "dl");
    // An absolute downloadsFolder that is not a folder: no LM Studio folder, no fallback.
    put_file(home / "settings.json", R"({"downloadsFolder":"/nonexistent/dl"})");
    EXPECT_FALSE(models_dir_resolve(std::nullopt, dir / "models", home).lmstudio);
    put_file(home / "settings.json", "not json");
    // Settings that cannot be parsed fall back to `models` under the home folder, unlike readable
    // ones that name a missing folder.
    EXPECT_EQ(models_dir_resolve(std::nullopt, dir / "models", home).lmstudio, home / "models");
}

}  // namespace
}  // namespace ovik::models
