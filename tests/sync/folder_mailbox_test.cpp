// The sync folder as a mailbox on a real folder: what a box lists when other programs (or
// damage) put other things beside the records, replacing and taking down records, and the
// names it refuses before touching the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/atomic_write.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/transport/folder_mailbox.hpp"

using namespace ovik;
using ovik::test::error_of;

namespace {

// Posts, lists and takes down records under a temporary folder, then checks both what the mailbox
// returns and what lies on disk. Records from mail_record differ in device, seq and fill byte, and
// land as <device>-<seq>.rec inside a folder named after the box. Files the mailbox did not post
// are planted with write_atomic and record_frame. The later tests build it from a chosen folder
// plus the folder names below it, where links and missing folders are treated differently at the
// two levels.
sync::SyncRecord mail_record(const std::string& device, std::uint64_t seq, std::uint8_t fill = 7) {
    sync::SyncRecord r;
    r.group = std::string(64, 'a');
    r.device = device;
    r.kind = "note";
    r.body = core::Bytes(40, fill);
    r.seq = seq;
    return r;
}

// Sorted because a directory is read in no fixed order; duplicates stay, so a record listed twice
// would fail the comparison.
std::vector<std::pair<std::string, std::uint64_t>> listed_keys(const std::vector<sync::SyncRecord>& records) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& r : records) out.emplace_back(r.device, r.seq);
    std::sort(out.begin(), out.end());
    return out;
}

const std::string kMailBox = "box_1";

}  // namespace

TEST(FolderMailbox, ListsOnlyRegularRecordFilesAndPassesOverEverythingElse) {
    test::TempFolder home;
    sync::FolderMailbox box(std::filesystem::path(home.path()) / "qel-sync" / "box");
    EXPECT_TRUE(box.list(kMailBox).empty());
    EXPECT_FALSE(std::filesystem::exists(box.dir())) << "listing creates nothing";

    box.post(kMailBox, mail_record("dev-a", 1), std::nullopt);
    box.post(kMailBox, mail_record("dev-b", 9), std::nullopt);
    const auto dir = box.dir() / kMailBox;
    // A whole frame, so the entries made from it are not passed over for damage; a wrongly listed
    // one would add a third pair.
    const auto frame = sync::record_frame(mail_record("dev-c", 3), true);

    struct MailJunk {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    // The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
    // failing it. The ASSERT_EQ there leaves only its lambda, not the test.
    const MailJunk junk[] = {
        {"a text file", [](auto& p) { core::write_atomic((p / "notes.txt").string(), std::string_view("hello")); }},
        {"a record frame named .REC", [&](auto& p) { core::write_atomic((p / "dev-c-3.REC").string(), frame); }},
        {"a damaged frame", [](auto& p) { core::write_atomic((p / "dev-d-1.rec").string(), std::string_view("RSR1\x05xy")); }},
        {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo((p / "dev-e-1.rec").c_str(), 0600), 0); }},
        {"a link to a record", [&](auto& p) {
             core::write_atomic((p / "elsewhere").string(), frame);
             std::filesystem::create_symlink(p / "elsewhere", p / "dev-f-1.rec");
         }},
        {"a folder", [](auto& p) { std::filesystem::create_directory(p / "dev-g-1.rec"); }},
        {"a file over 16 MiB", [&](auto& p) {
             core::write_atomic((p / "dev-h-1.rec").string(), frame);
             // Growing the file keeps the frame at its start and fills the rest with zeros, one
             // byte past the limit.
             std::filesystem::resize_file(p / "dev-h-1.rec", sync::kFolderRecordMax + 1);
         }},
    };
    // Junk piles up in the same folder, so the last round lists the two records among all seven
    // kinds.
    for (const MailJunk& j : junk) {
        j.make(dir);
        EXPECT_EQ(listed_keys(box.list(kMailBox)), (std::vector<std::pair<std::string, std::uint64_t>>{{"dev-a", 1}, {"dev-b", 9}}))
            << j.what;
    }
    EXPECT_EQ(listed_keys(box.read_new(kMailBox)).size(), 2u);
}

TEST(FolderMailbox, ASecondPostOfTheSameSeqReplacesTheFirstAndTakeDownIsIdempotent) {
    test::TempFolder home;
    sync::FolderMailbox box(home.path());
    box.post(kMailBox, mail_record("dev-a", 17, 1), std::nullopt);
    box.post(kMailBox, mail_record("dev-a", 17, 2), std::nullopt);
    const auto listed = box.list(kMailBox);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].body, core::Bytes(40, 2));
    EXPECT_TRUE(std::filesystem::is_regular_file(box.dir() / kMailBox / "dev-a-17.rec"));
    // Counts every entry, so a temporary file left behind by either post would make this 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.dir() / kMailBox), std::filesystem::directory_iterator()), 1);

    box.take_down(kMailBox, "dev-a", 17, std::nullopt);
    EXPECT_TRUE(box.list(kMailBox).empty());
    EXPECT_NO_THROW(box.take_down(kMailBox, "dev-a", 17, std::nullopt));
    EXPECT_EQ(box.record_limit(), std::nullopt);
}

TEST(FolderMailbox, RefusesBadNamesBeforeTouchingTheDisk) {
    test::TempFolder home;
    sync::FolderMailbox box(std::filesystem::path(home.path()) / "mail");
    struct Case {
        std::string box;
        std::string device;
    };
    // Each case spoils one of the two names and keeps the other valid, so the error can come from
    // that name alone. 129 is one character over the longest accepted name.
    const Case cases[] = {
        {std::string(129, 'b'), "dev-a"}, {"", "dev-a"}, {"a/b", "dev-a"}, {kMailBox, "dev.a"}, {kMailBox, "dev/a"}, {kMailBox, ""},
        {kMailBox, std::string(129, 'd')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { box.post(c.box, mail_record(c.device, 1), std::nullopt); }), sync::kNotMailboxName) << c.box;
        EXPECT_EQ(error_of([&] { box.take_down(c.box, c.device, 1, std::nullopt); }), sync::kNotMailboxName) << c.box;
    }
    EXPECT_EQ(error_of([&] { box.list(std::string(129, 'b')); }), sync::kNotMailboxName);
    // Has to come before the post below, which succeeds and creates the folder.
    EXPECT_FALSE(std::filesystem::exists(box.dir()));
    // Both names at the full 128 characters: the file name becomes 128 + 6 for "-1.rec", 134 in
    // all.
    EXPECT_NO_THROW(box.post(std::string(128, 'b'), mail_record(std::string(128, 'd'), 1), std::nullopt));
}

TEST(FolderMailbox, ALinkBelowTheChosenFolderLeadsNowhere) {
    namespace fs = std::filesystem;
    const std::string device = "dev-a";
    const std::vector<std::string> below{"qel-sync", "box"};
    // Where each case puts a link to the outside folder, counted from the chosen folder.
    const std::vector<std::string> swapped[] = {{"qel-sync"}, {"qel-sync", "box"}, {"qel-sync", "box", kMailBox}};
    for (const auto& at : swapped) {
        test::TempFolder home;
        const fs::path chosen = fs::path(home.path()) / "chosen", outside = fs::path(home.path()) / "outside";
        fs::path link = chosen;
        // Makes real folders down to the link's parent. For {"qel-sync", "box"} that is
        // chosen/qel-sync, and the link becomes chosen/qel-sync/box; with one name the loop does
        // not run and only the chosen folder is made.
        for (std::size_t i = 0; i + 1 < at.size(); ++i) link /= at[i];
        fs::create_directories(link);
        link /= at.back();
        // The outside folder holds what the box would: a record the mailbox must not read or
        // take down through the link.
        const auto layout = [&](const fs::path& top) {
            // Adds the levels that still follow the link: one at qel-sync gives outside/box/box_1,
            // one at box gives outside/box_1.
            fs::path p = top;
            for (std::size_t i = at.size(); i < below.size(); ++i) p /= below[i];
            return p / kMailBox;
        };
        fs::create_directories(layout(outside));
        core::write_atomic((layout(outside) / (device + "-5.rec")).string(), sync::record_frame(mail_record(device, 5), true));
        // In the third case (3 == 2 + 1) the link stands in for the box folder itself, so it must
        // point at outside/box_1 and not at its parent.
        fs::create_directory_symlink(at.size() == below.size() + 1 ? layout(outside) : outside, link);
        const auto outside_files = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().filename().string());
            return names;
        };
        const auto before = outside_files();

        sync::FolderMailbox box(chosen, below);
        EXPECT_FALSE(error_of([&] { box.post(kMailBox, mail_record(device, 1), std::nullopt); }).empty()) << link;
        EXPECT_TRUE(box.list(kMailBox).empty()) << link;
        // Seq 5 is the planted record, which is there to be found through the link. Taking down an
        // absent record raises no error, so an error here shows that the link was refused.
        EXPECT_FALSE(error_of([&] { box.take_down(kMailBox, device, 5, std::nullopt); }).empty()) << link;
        EXPECT_EQ(outside_files(), before) << link;
    }
}

TEST(FolderMailbox, TheChosenFolderMayItselfBeALink) {
    test::TempFolder home;
    const auto real = std::filesystem::path(home.path()) / "real", chosen = std::filesystem::path(home.path()) / "chosen";
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, chosen);
    sync::FolderMailbox box(chosen, {"qel-sync", "box"});
    box.post(kMailBox, mail_record("dev-a", 1), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_regular_file(real / "qel-sync" / "box" / kMailBox / "dev-a-1.rec"));
    EXPECT_EQ(listed_keys(box.list(kMailBox)), (std::vector<std::pair<std::string, std::uint64_t>>{{"dev-a", 1}}));
    // A chosen folder that went away is not made again.
    sync::FolderMailbox gone(std::filesystem::path(home.path()) / "unplugged", {"qel-sync", "box"});
    // With folders given separately, only those below the chosen one are made on demand; the
    // chosen one must exist, so a post cannot fill a bare mount point's path.
    EXPECT_FALSE(error_of([&] { gone.post(kMailBox, mail_record("dev-a", 2), std::nullopt); }).empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home.path()) / "unplugged"));
}
