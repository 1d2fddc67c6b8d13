// Loading: the may-run rule, the crash safe mode's marker, and every check repeated when an
// installed extension's script or sound reaches the page.
#include <gtest/gtest.h>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "extensions/install.hpp"
#include "extensions/launch.hpp"
#include "extensions/load.hpp"
#include "extensions/ext_fixture.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;

// Checks when an extension may run, and that the rule is applied again when its script or a sound
// is handed out. The first two tests take the rule and the launch marker alone. The loading tests
// put a package or a developer folder into an ExtLibrary, then change the switches, the launch
// state, the vault or the files underneath and expect ext_package_load and ext_asset_read to
// refuse with the matching code. State carries over within a test, so the steps depend on their
// order.
TEST(Policy, MayRunFirstHoldingTestDecides) {
    struct Case {
        TrustSwitches trust;
        bool unreviewed;
        std::string source;
        bool safe;
        std::optional<std::string> expected;
    } cases[] = {
        {{true, true, true}, false, "ovik", true, "ext_err:all_off"},
        {{false, false, false}, true, "file", true, "ext_err:safe_mode"},
        {{false, false, false}, true, "dev", false, "ext_err:any_source_off"},
        {{true, false, false}, true, "dev", false, "ext_err:dev_mode_off"},
        {{true, true, false}, true, "dev", false, std::nullopt},
        {{false, false, false}, false, "ovik", false, std::nullopt},
        {{true, false, false}, true, "Dev", false, std::nullopt},
    };
    // Some rows break several rules at once to show the order: the first has all-off and safe mode
    // together and answers all_off, the second would also fail on its source but answers
    // safe_mode. A reviewed extension runs with all three switches off. The source is compared
    // exactly, so "Dev" does not need developer mode.
    for (const auto& c : cases)
        EXPECT_EQ(Policy::may_run(c.trust, c.unreviewed, c.source, c.safe), c.expected) << c.source;
}

// The rows form one history: each start works on the marker the step before it left, unless the
// row writes its own.
TEST(SafeMode, MarkerTransitionsAcrossStartUps) {
    test::TempFolder dir;
    const std::filesystem::path marker = dir / "ext-launch.json";
    // Plays one program start with a new LaunchState, so only the marker file carries anything
    // over.
    auto start = [&](std::vector<std::string> args) {
        LaunchState s;
        safe_mode_check_at_launch(s, std::filesystem::path(dir.path()), args);
        return *s.get();
    };
    auto stored = [&] {
        const auto f = launch_marker_read(marker);
        return std::make_pair(f.running, f.crashes);
    };
    struct Step {
        std::string before;  // marker text written first ("" leaves it)
        std::vector<std::string> args;
        // The reason safe mode is on, or nothing when it is off.
        std::optional<std::string> safe_mode;
        std::pair<bool, std::uint32_t> after;
    } steps[] = {
        {"not json", {"qel"}, std::nullopt, {false, 0}},
        {R"({"running":true,"crashes":0})", {"qel"}, std::nullopt, {false, 1}},
        {R"({"running":true,"crashes":1})", {"qel"}, "crashes", {false, 0}},
        {"", {"qel"}, std::nullopt, {false, 0}},
        {R"([true,1])", {"qel", "--safe-mode"}, "flag", {false, 2}},
        {"", {"qel"}, "crashes", {false, 0}},
        {R"({"running":true,"crashes":1,"running":false})", {"qel", "--Safe-Mode", "--safe-mode=1"}, std::nullopt, {false, 0}},
    };
    // A marker still saying "running" counts as a crash: 0 becomes 1 and the start is normal, 1
    // becomes 2, which turns safe mode on and sets the count back to 0. With --safe-mode the
    // reason is "flag" and the 2 stays stored, so the next plain start reports "crashes". The
    // array form is read like the object, unreadable text counts as no crash, and the flag must
    // match exactly: "--Safe-Mode" and "--safe-mode=1" do nothing.
    for (const auto& s : steps) {
        if (!s.before.empty()) core::write_atomic(marker.string(), s.before);
        EXPECT_EQ(start(s.args).safe_mode, s.safe_mode) << s.before;
        EXPECT_EQ(stored(), s.after) << s.before;
    }
    LaunchState state;
    // ext_running_mark is given only the state, so the launch check has to run first to tell it
    // where the marker is.
    safe_mode_check_at_launch(state, std::filesystem::path(dir.path()), {"qel"});
    core::write_atomic(marker.string(), R"({"running":false,"crashes":1})");
    // Marking the run as started keeps the count of 1; marking it as ended clears both values, so
    // an orderly end wipes out earlier crashes.
    ext_running_mark(state, true);
    EXPECT_EQ(stored(), std::make_pair(true, 1u));
    ext_running_mark(state, false);
    EXPECT_EQ(stored(), std::make_pair(false, 0u));
    EXPECT_EQ(ext_launch_state_json(LaunchState{}).dump(), R"({"safe_mode":null})");
}

TEST(Loading, ScriptAndSoundsReachThePageOnlyAfterEveryCheck) {
    test::ExtLibrary lib;
    // Two sounds, one of them in a subfolder, and a picture that is in the package but must not be
    // handed out.
    const std::string zip = lib.package("1.0.0", nlohmann::json::object(),
                                        {{"ding.mp3", "\xff\xfb"}, {"sfx/boom.wav", fakes::wav_bytes()}, {"icon.png", "p"}});
    lib.install(zip);
    const auto loaded = ext_package_load(lib.ext, lib.v.vault, lib.db, "test.ext");
    EXPECT_EQ(loaded["manifest"]["id"], "test.ext");
    EXPECT_EQ(loaded["source"], "export default function main() { return 1; }\n");

    struct Case {
        std::string name;
        std::string expected;  // the base64 reply, or the refusal
    } cases[] = {
        {"ding.mp3", core::base64_encode(core::as_bytes(std::string("\xff\xfb")))},
        {"sfx/boom.wav", core::base64_encode(core::as_bytes(fakes::wav_bytes()))},
        {"Ding.MP3", "ext_err:not_found"},  // the kind may be capitals; the lookup is exact
        {"icon.png", "ext_err:not_found"},
        {"noext", "ext_err:not_found"},
        {"sfx/../ding.mp3", "ext_err:not_found"},
        {"/ding.mp3", "ext_err:not_found"},
    };
    // The picture is refused although it exists, because its kind is not a sound. Names with ".."
    // or a leading slash are not tidied up into the entry they would lead to.
    for (const auto& c : cases) {
        // Takes the reply or the failure's text, so one comparison serves both sorts of row.
        std::string got;
        try {
            got = ext_asset_read(lib.ext, lib.v.vault, lib.db, "test.ext", c.name);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "none.ext"); }), "ext_err:not_found");
    lib.trust({{"allOff", true}});
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "test.ext"); }), "ext_err:all_off");
    // Even with everything off an unknown id answers not_found: the entry is looked up before the
    // switches are judged.
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "none.ext"); }), "ext_err:not_found");
    // trust writes the whole set anew, so this also takes allOff away.
    lib.trust({{"anySource", true}});
    // Puts safe mode on directly, without going through the marker file.
    lib.ext.launch.set({std::nullopt, "crashes"});
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "test.ext"); }), "ext_err:safe_mode");

    lib.lock_vault();
    // The picture's name is turned down before the vault is needed, while the sound on the next
    // line gets as far as the lock. Safe mode is still on here, yet the lock is reported first.
    EXPECT_EQ(failure_of([&] { ext_asset_read(lib.ext, lib.v.vault, lib.db, "test.ext", "x.png"); }), "ext_err:not_found");
    EXPECT_EQ(failure_of([&] { ext_asset_read(lib.ext, lib.v.vault, lib.db, "test.ext", "ding.mp3"); }), "ext_err:locked");
}

TEST(Loading, AChangedSealedPackageIsRefused) {
    test::ExtLibrary lib;
    lib.install(lib.package("1.0.0", nlohmann::json::object(), {{"ding.mp3", "ID3"}}));
    // Another valid package of the same id, sealed in its place behind the row's back.
    const std::string other = lib.package("1.0.1", nlohmann::json::object(), {{"ding.mp3", "ID3"}});
    // Sealed with the right key, so it opens without trouble; only a comparison with what was
    // recorded at the install can give it away.
    const auto sealed = vault::seal_with_vault_key(lib.v.vault, core::as_bytes(other));
    core::write_atomic(lib.blob_of("test.ext"), std::span<const std::uint8_t>(sealed));
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "test.ext"); }), "ext_err:changed");
    // The sound has the same bytes in both packages, so the refusal concerns the package as a
    // whole and not the file asked for.
    EXPECT_EQ(failure_of([&] { ext_asset_read(lib.ext, lib.v.vault, lib.db, "test.ext", "ding.mp3"); }), "ext_err:changed");
    // With the sealed file gone the answer is not_found, although the entry is still in the
    // database.
    std::filesystem::remove(lib.blob_of("test.ext"));
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "test.ext"); }), "ext_err:not_found");
}

TEST(Loading, DeveloperFoldersAreReadAgainAtEveryLoad) {
    test::ExtLibrary lib;
    const auto folder = std::filesystem::path(lib.files.path()) / "dev";
    const auto outside = std::filesystem::path(lib.files.path()) / "outside.wav";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "manifest.json") << fakes::manifest_for(lib.author, "dev.ext").dump();
    std::ofstream(folder / "main.js") << "v1";
    std::ofstream(outside) << fakes::wav_bytes();
    // The target is a valid sound, so the refusal further down is due to the link leading out of
    // the folder and not to the content.
    std::filesystem::create_symlink(outside, folder / "link.wav");
    const ExtInfo info = ext_dev_folder_add(lib.v.vault, lib.db, folder.string());
    // Adding the same folder again renews the entry and keeps its first install time. The update
    // time may be equal, as both calls can fall within one tick of the clock.
    const ExtInfo again = ext_dev_folder_add(lib.v.vault, lib.db, folder.string());
    EXPECT_EQ(again.installed_at, info.installed_at);
    EXPECT_GE(again.updated_at, info.updated_at);
    EXPECT_EQ(info.source, "dev");
    EXPECT_EQ(info.path, folder.string());
    EXPECT_FALSE(info.fingerprint);

    // The folder is not added again after these edits. Each temporary stream closes at the end of
    // its statement, so the load finds complete files.
    std::ofstream(folder / "main.js") << "v2";
    std::ofstream(folder / "manifest.json") << fakes::manifest_for(lib.author, "dev.ext", "1.1.0").dump();
    const auto loaded = ext_package_load(lib.ext, lib.v.vault, lib.db, "dev.ext");
    EXPECT_EQ(loaded["source"], "v2");
    // The load also brought the stored entry up to date with the new manifest.
    EXPECT_EQ(ext_list_rows(lib.db).at(0).manifest.version, "1.1.0");
    EXPECT_EQ(failure_of([&] { ext_asset_read(lib.ext, lib.v.vault, lib.db, "dev.ext", "link.wav"); }), "ext_err:not_found");

    lib.trust({{"anySource", true}});
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "dev.ext"); }), "ext_err:dev_mode_off");
    lib.trust({{"anySource", true}, {"devMode", true}});
    // The manifest now names another id than the one the folder was added under, and the load
    // refuses instead of taking the new id over.
    std::ofstream(folder / "manifest.json") << fakes::manifest_for(lib.author, "moved.ext").dump();
    EXPECT_EQ(failure_of([&] { ext_package_load(lib.ext, lib.v.vault, lib.db, "dev.ext"); }), "ext_err:changed");
}
