// The deep-link intake: hand-off links are consumed by the hand-off, the application's other
// links are queued once each and announced, and the page takes them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "account/handoff.hpp"
#include "app/external_open.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

// One payload mixes the kinds of entry the listener must tell apart. The hand-off link goes to
// `handoff` and never shows up in the queue, the two card links are queued, and the https address
// and the number are skipped without an error.
TEST(ExternalOpen, DeepLinksAreFilteredQueuedOnceAndTaken) {
    account::HandoffState handoff(std::nullopt);
    // The link built below has to carry this pending state, since `code_ready` is asked about the
    // same state afterwards.
    const auto pending = handoff.begin("link");
    test::RecordingShell shell;
    app::ExternalOpen opens;
    const nlohmann::json payload = {"qelchat://ovik-link?code=zc1.x&state=" + pending.state, "QELCHAT://card/import?id=1",
                                    "https://example.org/card", "qelchat://card/import?id=1", 5};
    app::deep_link_listener(shell, opens, handoff, payload);
    EXPECT_TRUE(handoff.code_ready(pending.state));
    // Two links were queued by that one call, yet there is a single event: it announces the batch,
    // not each link.
    EXPECT_EQ(shell.count("external-open"), 1);
    app::deep_link_listener(shell, opens, handoff, "not a list");
    app::deep_link_listener(shell, opens, handoff, nlohmann::json::array({"https://only.example"}));
    EXPECT_EQ(shell.count("external-open"), 1);  // nothing queued: no event
    // Taking also empties the queue, which is why the second take below gives an empty list.
    const auto items = app::take_external_opens(opens);
    // The scheme is matched whatever its case, but the text is kept as it arrived. These two links
    // differ only in case, so they count as different and both stay, in order of arrival.
    EXPECT_EQ(items.dump(), R"([{"kind":"url","url":"QELCHAT://card/import?id=1"},{"kind":"url","url":"qelchat://card/import?id=1"}])");
    EXPECT_EQ(app::take_external_opens(opens).dump(), "[]");
    // An equal link pending is not added twice.
    app::external_open_args(shell, opens, {{app::PendingOpen::Kind::Link, "qelchat://a"}, {app::PendingOpen::Kind::Link, "qelchat://a"}});
    EXPECT_EQ(app::take_external_opens(opens).size(), 1u);
}

namespace {

using app::PendingOpen;

std::string file_of_size(const test::TempFolder& dir, const std::string& name, std::uintmax_t size) {
    const std::string path = dir / name;
    test::write_file(path, "");
    // Growing an empty file this way makes the added bytes read as zeros, so the test needs no
    // buffer as large as the file.
    std::filesystem::resize_file(path, size);
    return path;
}

}  // namespace

TEST(ExternalOpen, LaunchArgumentsPickExistingCardFilesOnly) {
    test::TempFolder dir;
    for (const char* name : {"a.png", "B.PNG", "c.json", "d.ovik", "e.charx", "notes.txt"}) test::write_file(dir / name, "x");
    // A folder whose name ends in an accepted extension shows that the name alone is not enough.
    std::filesystem::create_directory(dir / "folder.json");
    struct Case {
        // The whole argument list with the program path first, as `main` receives it; the filter
        // must skip that entry even when it names a card file.
        std::vector<std::string> args;
        std::vector<std::string> picked;
    } cases[] = {
        {{"prog", dir / "a.png", dir / "B.PNG", dir / "c.json", dir / "d.ovik", dir / "e.charx"},
         {dir / "a.png", dir / "B.PNG", dir / "c.json", dir / "d.ovik", dir / "e.charx"}},
        {{"prog", "--account", dir / "c.json"}, {}},  // the account's name, not a file
        {{"prog", dir / "notes.txt", dir / "folder.json", dir / "missing.png"}, {}},
        {{"prog", "-" + dir / "a.png", "--tray", dir / "a.png"}, {dir / "a.png"}},
        {{dir / "a.png"}, {}},  // the program path is never a file
    };
    for (const auto& c : cases) EXPECT_EQ(app::open_file_arg_filter(c.args), c.picked) << c.args.back();
}

TEST(ExternalOpen, FilesAreTakenAsBytesUpToTheCapAndNeverThroughAFifoOrLink) {
    test::TempFolder dir;
    test::write_file(dir / "card.png", "PNGDATA");
    const auto at_cap = file_of_size(dir, "at-cap.json", app::kMaxOpenFileBytes);
    const auto over_cap = file_of_size(dir, "over-cap.json", app::kMaxOpenFileBytes + 1);
    // A blocking open of a FIFO waits for a writer, and none ever comes here, so a plain open and
    // read would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // The link's target is a card that is accepted under its own name, so only its being a link
    // can keep it out.
    std::filesystem::create_symlink(dir / "card.png", dir / "link.png");
    std::vector<std::string> taken;
    test::RecordingShell shell;
    app::ExternalOpen opens;
    opens.set_file_taken_hook([&](const std::string& p) { taken.push_back(p); });
    app::external_open_args(shell, opens,
                            {{PendingOpen::Kind::File, dir / "card.png"},
                             {PendingOpen::Kind::File, dir / "card.png"},
                             {PendingOpen::Kind::Link, "qelchat://x"},
                             {PendingOpen::Kind::File, over_cap},
                             {PendingOpen::Kind::File, dir / "fifo.png"},
                             {PendingOpen::Kind::File, dir / "link.png"},
                             {PendingOpen::Kind::File, dir / "gone.png"},
                             {PendingOpen::Kind::File, at_cap}});
    EXPECT_EQ(shell.count("external-open"), 1);
    const auto items = app::take_external_opens(opens);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].dump(), R"({"kind":"file","name":"card.png","data":"UE5HREFUQQ=="})");
    EXPECT_EQ(items[1].dump(), R"({"kind":"url","url":"qelchat://x"})");
    EXPECT_EQ(items[2]["name"], "at-cap.json");
    // Base64 turns each three bytes, or the part left at the end, into four characters: the 7
    // bytes of card.png give (7 + 2) / 3 * 4 = 12. The reference avoids copying a very long
    // string.
    EXPECT_EQ(items[2]["data"].get_ref<const std::string&>().size(), (app::kMaxOpenFileBytes + 2) / 3 * 4);
    // The hook hears of accepted files only, once each: not the repeated card.png, the link or any
    // refused path.
    EXPECT_EQ(taken, (std::vector<std::string>{dir / "card.png", at_cap}));
}
