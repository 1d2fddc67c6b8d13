// Finding the user's own LM Studio, Ollama and KoboldCpp in fixture homes: the lms paths,
// PATH, desktop entries, LM Studio's home pointer and the Downloads folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.hpp"

#include "models/local_apps/local_discovery.hpp"
#include "models/support.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

using test::put_file;

// Makes a file that passes as a program. The mode matters because the search skips files without
// execute permission.
void program(const fs::path& p) {
    put_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
}

void desktop(const fs::path& apps, const std::string& file, const std::string& body) {
    put_file(apps / file, "[Desktop Entry]\nType=Application\n" + body);
}

class Discovery : public ::testing::Test {
protected:
    // Every location points into the scratch folder, so programs installed on the machine running
    // the test cannot affect the result.
    DiscoveryEnv env() const {
        DiscoveryEnv e;
        e.home = dir / "home";
        e.path = path;
        e.data_home = dir / "data";
        e.data_dirs = {dir / "share"};
        return e;
    }
    fs::path home() const { return dir / "home"; }
    test::ScratchDir dir;
    // Left unset, it stands for an environment without PATH; a test that needs one assigns it
    // before calling env().
    std::optional<std::string> path;
};

TEST_F(Discovery, NothingInstalledFindsNothing) {
    fs::create_directories(home());
    const InstalledScan s = installed_scan(env(), {});
    EXPECT_FALSE(s.lmstudio || s.ollama || s.koboldcpp || s.lms);
    // With no home and no PATH the scan must still finish and report nothing, rather than search
    // from an empty path.
    EXPECT_EQ(installed_scan(DiscoveryEnv{}, {}).lmstudio, false);  // no HOME, no PATH
}

TEST_F(Discovery, PathSkipsEmptyAndRelativeEntriesAndFolders) {
    program(dir / "bin/ollama");
    fs::create_directories(dir / "other/lms");  // a folder named lms is not a program
    put_file(dir / "plain/koboldcpp");          // not executable
    ::chmod((dir / "plain/koboldcpp").c_str(), 0644);
    // The string starts with two empty entries and a relative one. All three are dropped, and the
    // three absolute folders keep their order.
    path = "::relative:" + (dir / "other").string() + ":" + (dir / "plain").string() + ":" + (dir / "bin").string();
    EXPECT_EQ(path_dirs(env()), (std::vector<fs::path>{dir / "other", dir / "plain", dir / "bin"}));
    const InstalledScan s = installed_scan(env(), {});
    EXPECT_TRUE(s.ollama);
    EXPECT_FALSE(s.lmstudio);
    EXPECT_FALSE(s.lms);
    EXPECT_FALSE(s.koboldcpp);
    // The two earlier folders have no ollama, so the search moves on to the last one and returns
    // the full path of the program.
    EXPECT_EQ(find_program(ollama_candidate_dirs(env()), "ollama"), dir / "bin/ollama");
}

TEST_F(Discovery, DisplayNamesMatchByTheirFirstWord) {
    // Case and surrounding spaces are ignored. After the name a version may follow, with or
    // without the word version before it; another word such as Tools, or letters joined to the
    // name, makes it a different program.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Ollama", true},          {"Ollama 0.12.3", true}, {"ollama version 0.5.7", true}, {"  OLLAMA  ", true},
        {"Ollama Tools", false},   {"OllamaX", false},      {"Ollama-app", false},          {"My Ollama", false},
        {"Ollama  2", true},
    };
    for (const auto& [shown, match] : cases) EXPECT_EQ(display_name_matches(shown, "Ollama"), match) << shown;
}

TEST_F(Discovery, DesktopEntriesStandInForTheInstalledProgramsList) {
    // A near match listed with a folder that does not exist. If it were taken for Ollama, the
    // first candidate folder below would be /nowhere.
    desktop(dir / "data/applications", "a-tools.desktop", "Name=Ollama Tools\nPath=/nowhere\n");
    // The translated name comes first and must not be read as the plain Name. The Path line
    // supplies the folder in which the program is then looked for.
    desktop(dir / "share/applications", "ollama.desktop", "Name[de]=Something\nName=Ollama 0.12.3\nPath=" +
                                                             (dir / "opt/ollama").string() + "\n");
    desktop(dir / "share/applications", "lm-studio.desktop", "Name=LM Studio\n");
    program(dir / "opt/ollama/ollama");
    const InstalledScan s = installed_scan(env(), {});
    EXPECT_TRUE(s.ollama);
    EXPECT_TRUE(s.lmstudio);  // found without a location still counts
    const DesktopEntry lm = desktop_entry_find(env(), "LM Studio");
    EXPECT_EQ(lm.kind, DesktopEntry::Kind::Found);
    // The folder from the desktop entry is tried before the other candidates.
    EXPECT_EQ(ollama_candidate_dirs(env()).front(), dir / "opt/ollama");
    EXPECT_EQ(find_program(ollama_candidate_dirs(env()), "ollama"), dir / "opt/ollama/ollama");
}

TEST_F(Discovery, LmsIsLookedForUnderTheHomePointerFirst) {
    const fs::path custom = dir / "custom-home";
    program(custom / "bin/lms");
    program(home() / ".lmstudio/bin/lms");
    // The pointer file is written with a UTF-8 byte order mark and a Windows line ending. Both
    // have to be stripped, or the path would name a folder that does not exist.
    put_file(home() / ".lmstudio-home-pointer", "\xEF\xBB\xBF" + custom.string() + "\r\n");
    auto dirs = lms_candidate_dirs(env());
    // Stops the test here if the list is too short, since the lines below index into it.
    ASSERT_GE(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], custom / "bin");
    EXPECT_EQ(dirs[1], home() / ".lmstudio/bin");
    EXPECT_EQ(dirs[2], home() / ".cache/lm-studio/bin");
    EXPECT_EQ(find_lms(env()), custom / "bin/lms");

    // A stale pointer is not an error: the search falls through to the usual folder in the home.
    put_file(home() / ".lmstudio-home-pointer", (dir / "missing").string());
    EXPECT_EQ(find_lms(env()), home() / ".lmstudio/bin/lms");  // the pointer's folder does not exist
    const InstalledScan s = installed_scan(env(), {});
    EXPECT_TRUE(s.lmstudio && s.lms);
}

TEST_F(Discovery, KoboldCppInDownloadsPathOrManagedCopy) {
    fs::create_directories(home() / "Downloads");
    put_file(home() / "Downloads/koboldcpp.zip");
    // The archive's name begins with koboldcpp, but a zip is not the program and does not count.
    EXPECT_FALSE(koboldcpp_present(env(), {}));
    EXPECT_TRUE(koboldcpp_present(env(), [] { return true; }));
    // Letter case and the platform suffix do not matter, so this file is accepted where the
    // archive was not.
    put_file(home() / "Downloads/KoboldCPP-Linux-x64-nocuda");
    int asked = 0;
    // The managed check would also say yes, so the result alone could not show which test decided.
    // The counter does: it stays at 0.
    EXPECT_TRUE(koboldcpp_present(env(), [&] { return ++asked > 0; }));
    EXPECT_EQ(asked, 0);  // the managed test runs only when the others failed
}

}  // namespace
}  // namespace ovik::models
