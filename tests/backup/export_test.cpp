// The full backup export on a real vault: the archive's layout read back with libzip and with
// unzip/zipinfo, the skipped items, the destinations, extra vaults and cancel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "backup/export_support.hpp"
#include "core/atomic_write.hpp"
#include "media/image_store.hpp"
#include "support/error_of.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupAccount;

// A library with one of each thing the export treats apart.
struct Library : BackupAccount {
    // Besides a plain card, the library holds a card whose id has slashes in it and so cannot be a
    // file name, a card whose row outlives its blob and must end up as skipped, and a chat that
    // names two pictures. The second picture has an empty mime and reaches neither the manifest's
    // image map nor the skipped list. Picture files are not made here; seal_picture adds them.
    Library() {
        auto conn = db.lock();
        test::add_card(*conn, v.vault, main(), "c1", "Mira");
        // The loose tag text checks the splitting: 'a, b,,' must come out as the two tags a and b,
        // trimmed and without the empty parts.
        conn->exec("UPDATE cards SET image='image/png', notes='n1', favorite=1, tags='a, b,,' WHERE id='c1'");
        test::write_sealed(v.vault, main() + "/blobs/card_a_b_c.blob", {{"spec", "ovik_card"}, {"org", "text"}});
        conn->prepare("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES (?1, 'Slashed', ?2, 1, 2)")
            .bind_all(std::string("a/b\\c"), main() + "/blobs/card_a_b_c.blob")
            .run();
        test::add_card(*conn, v.vault, main(), "gone", "Gone");
        fs::remove(main() + "/blobs/card_gone.blob");
        test::add_chat(*conn, v.vault, main(), "v1", "c1",
                       {{"messages", {{{"images", {{{"key", "k:1"}, {"mime", "image/png"}}, {{"key", "e"}, {"mime", ""}}}}}}}});
    }
    // Stores the picture sealed, under the file stem derived from its key. The archive is expected
    // to hold the opened bytes, under the key itself.
    void seal_picture(const std::string& key, const std::string& bytes) {
        const auto sealed = vault::seal_with_vault_key(v.vault, core::as_bytes(bytes));
        core::write_atomic(main() + "/images/" + media::image_file_stem(key) + ".img",
                           std::span<const std::uint8_t>(sealed));
    }
};

// Every central-directory record's extra field, so a ZIP64 extra (id 1) shows.
std::vector<std::uint16_t> central_extra_ids(const std::string& bytes) {
    // A central record has 46 fixed bytes, with the name length at offset 28 and the extra length
    // at 30. Its extra field follows the name, as blocks of a two-byte id, a two-byte size and
    // that many bytes of data. For manifest.json, with 13 characters, the blocks start at 46 + 13
    // = 59. The bytes must be a whole archive, as offsets are not checked against the end.
    std::vector<std::uint16_t> ids;
    // ZIP numbers are little-endian. Going through unsigned char keeps a byte of 0x80 or more from
    // turning negative.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    for (auto at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        const std::size_t name_len = u16(at + 28), extra_len = u16(at + 30);
        for (std::size_t e = at + 46 + name_len; e + 4 <= at + 46 + name_len + extra_len; e += 4 + u16(e + 2))
            ids.push_back(u16(e));
    }
    return ids;
}

TEST(BackupExport, WritesTheWholeLibraryInTheArchiveLayout) {
    Library a;
    a.seal_picture("k:1", "sealed picture");
    a.add_snapshot("c1", 5, R"({"v":1})");
    a.add_snapshot("c1", 7, R"({"v":2})");
    a.add_snapshot("a/b\\c", 9, "x");

    const FullBackupResult r = backup_export(a.states(), a.to_dir());
    EXPECT_EQ(r.path, a.out / "ovik-backup.zcbak");
    EXPECT_EQ(r.size, fs::file_size(r.path));
    EXPECT_TRUE(r.vaults.empty());
    const std::vector<std::string> skipped = {"card Gone: " + std::string(kMissingFileText)};
    EXPECT_EQ(r.skipped, skipped);
    EXPECT_EQ(test::names_in(a.out.path()), std::set<std::string>{"ovik-backup.zcbak"});
    EXPECT_EQ(test::mode_of(r.path) & 0777, 0600u);
    EXPECT_FALSE(test::exists(a.main() + "/" + kMarkerName));
    EXPECT_FALSE(test::exists(a.main() + "/.backup-export"));

    ArchiveReader zip(r.path);
    // The order matters: each card's picture, text and snapshots stand together, and the manifest
    // comes last, so its presence shows that the archive was finished. The card without a blob has
    // no entry at all.
    const std::vector<std::string> names = {"cards/c1.img",       "cards/c1.json",      "snapshots/c1.json",
                                            "cards/a_b_c.json",   "snapshots/a_b_c.json", "chats/v1.json",
                                            "images/k:1.img",     "manifest.json"};
    EXPECT_EQ(zip.names(), names);
    EXPECT_EQ(*zip.read("cards/c1.img"), "picture of c1");
    EXPECT_EQ(*zip.read("images/k:1.img"), "sealed picture");

    const std::string manifest_text = *zip.read("manifest.json");
    const auto manifest = nlohmann::json::parse(manifest_text);
    // nlohmann::json keeps object members sorted, so parsing and dumping gives back the same text
    // only if the export wrote it sorted and without spaces.
    EXPECT_EQ(manifest.dump(), manifest_text);  // compact, members sorted at every depth
    EXPECT_EQ(manifest["ovik_backup"], 2);
    EXPECT_EQ(manifest["settings"], (nlohmann::json{{"theme", "dark"}}));
    EXPECT_EQ(manifest["images"], (nlohmann::json{{"k:1", "image/png"}}));
    // Two cards out of three rows: the count covers what was written, not what the database lists.
    EXPECT_EQ(manifest["counts"], (nlohmann::json{{"cards", 2}, {"chats", 1}, {"forgeSessions", 0}, {"images", 1},
                                                  {"stories", 0}, {"worldbooks", 0}}));
    EXPECT_EQ(manifest["skipped"], skipped);

    const auto card = nlohmann::json::parse(*zip.read("cards/c1.json"));
    EXPECT_EQ(card["image"], "cards/c1.img");
    EXPECT_EQ(card["imageMime"], "image/png");
    EXPECT_EQ(card["card"]["org"], (nlohmann::json{{"favorite", true}, {"folder_id", nullptr}, {"notes", "n1"},
                                                   {"tags", {"a", "b"}}}));
    const auto plain = nlohmann::json::parse(*zip.read("cards/a_b_c.json"));
    EXPECT_EQ(plain["image"], nullptr);
    EXPECT_EQ(plain["imageMime"], nullptr);
    // Newest first, 7 before 5, although they were inserted the other way round.
    EXPECT_EQ(nlohmann::json::parse(*zip.read("snapshots/c1.json")),
              (nlohmann::json{{"card_id", "c1"}, {"snaps", {{{"ts", 7}, {"value", R"({"v":2})"}}, {{"ts", 5}, {"value", R"({"v":1})"}}}}}));
    EXPECT_EQ(nlohmann::json::parse(*zip.read("snapshots/a_b_c.json"))["card_id"], "a/b\\c");

    // What outside tools make of it: sound, the fixed 1980 time, stored pictures, deflated JSON.
    EXPECT_NE(test::run_out("unzip -t '" + r.path + "' 2>&1").find("No errors detected"), std::string::npos);
    const std::string listing = test::run_out("zipinfo '" + r.path + "'");
    for (const auto& name : names) {
        // The space in front and the line break behind make this match a whole name, not the tail
        // of a longer one.
        const auto line_at = listing.find(" " + name + "\n");
        ASSERT_NE(line_at, std::string::npos) << name;
        // Cuts the listing from the start of the entry's line up to and including the space before
        // its name, so the checks below cannot match text of another entry.
        const std::string line = listing.substr(listing.rfind('\n', line_at) + 1, line_at - listing.rfind('\n', line_at));
        EXPECT_NE(line.find(name.ends_with(".img") ? " stor " : " defN "), std::string::npos) << line;
        EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
    }
    for (auto id : central_extra_ids(test::read_file(r.path))) EXPECT_NE(id, 1) << "ZIP64 extra";

    // Stages in order, each one's first emission with done 0.
    std::vector<std::string> stages;
    // Repeated reports of one stage with done 0 collapse into one, as only a change from the last
    // stage is added. Stages with nothing to do, such as forge here, still have to announce
    // themselves.
    for (const auto& [event, payload] : a.sink.events)
        if (event == "backup-progress" && payload["done"] == 0 &&
            (stages.empty() || stages.back() != payload["stage"].get<std::string>()))
            stages.push_back(payload["stage"]);
    EXPECT_EQ(stages, (std::vector<std::string>{"cards", "chats", "forge", "stories", "worldbooks", "images", "extensions"}));
}

TEST(BackupExport, EmptyVaultHoldsOnlyTheManifest) {
    BackupAccount a;
    auto req = a.to_dir();
    // Items the caller has already given up on are passed in with the request and must show up in
    // the manifest.
    req.skipped = {"settings row x: unreadable"};
    const auto r = backup_export(a.states(), std::move(req));
    ArchiveReader zip(r.path);
    EXPECT_EQ(zip.names(), std::vector<std::string>{"manifest.json"});
    const auto m = zip.manifest();
    EXPECT_EQ(m["skipped"], nlohmann::json::array({"settings row x: unreadable"}));
    EXPECT_EQ(m["folders"], nlohmann::json::array());
    EXPECT_EQ(m["images"], nlohmann::json::object());
}

TEST(BackupExport, Destinations) {
    {
        SCOPED_TRACE("no destination");
        BackupAccount a;
        auto req = a.to_dir();
        req.dir.reset();
        EXPECT_EQ(test::error_of([&] { backup_export(a.states(), req); }), "no destination");
        // A refused request must also free the job and leave no marker, or the account would look
        // as if an export were still under way.
        EXPECT_FALSE(a.job.busy());
        EXPECT_FALSE(test::exists(a.main() + "/" + kMarkerName));
    }
    {
        SCOPED_TRACE("a taken name gets a number");
        BackupAccount a;
        test::put_file(a.out / "b.zcbak", "mine");
        test::put_file(a.out / "b (2).zcbak", "mine too");
        EXPECT_EQ(backup_export(a.states(), a.to_dir("b.zcbak")).path, a.out / "b (3).zcbak");
        EXPECT_EQ(test::read_file(a.out / "b.zcbak"), "mine");
    }
    {
        SCOPED_TRACE("dest wins over dir and is replaced whole");
        BackupAccount a;
        const std::string dest = a.out / "chosen.zcbak";
        test::put_file(dest, "old");
        auto req = a.to_dir();
        req.dest = dest;
        // The request still carries a folder and a file name. That the folder then holds
        // chosen.zcbak alone shows that both were passed over.
        const auto r = backup_export(a.states(), req);
        EXPECT_EQ(r.path, dest);
        EXPECT_TRUE(r.vaults.empty());
        EXPECT_EQ(test::names_in(a.out.path()), std::set<std::string>{"chosen.zcbak"});
        EXPECT_FALSE(test::exists(a.main() + "/backup-export.partial"));
        EXPECT_EQ(ArchiveReader(dest).names(), std::vector<std::string>{"manifest.json"});
    }
}

TEST(BackupExport, ExtraVaultsGetArchivesBesideTheMain) {
    Library a;
    library::vault_add(a.v.vault, a.db, a.registry, "Work", a.folder("work"));
    // The slash cannot stand in a file name, so this vault's archive is named with A_B.
    library::vault_add(a.v.vault, a.db, a.registry, "A/B", a.folder("ab"));
    library::vault_add(a.v.vault, a.db, a.registry, "Lost", a.folder("lost"));
    // Removed after it was registered, so the export meets a vault it knows of but cannot open.
    // That must be reported without stopping the others.
    fs::remove_all(a.folder("lost"));
    {
        auto work = library::vault_open_folder(a.folder("work"), std::nullopt, a.v.vault);
        test::add_card(*work, a.v.vault, a.folder("work"), "w1", "Worker");
    }
    const auto r = backup_export(a.states(), a.to_dir("bk.zcbak"));
    EXPECT_EQ(r.vaults, (std::vector<std::string>{a.out / "bk (Work).zcbak", a.out / "bk (A_B).zcbak"}));
    EXPECT_EQ(ArchiveReader(r.vaults[0]).names(), (std::vector<std::string>{"cards/w1.json", "manifest.json"}));
    ASSERT_FALSE(r.skipped.empty());
    // The library also skips the card Gone, so looking at index 0 fixes the order too: the lost
    // vault is named first.
    EXPECT_NE(r.skipped[0].find("Lost"), std::string::npos) << r.skipped[0];
    // The request's settings go into the main archive; an extra vault's manifest has an empty
    // object in their place.
    EXPECT_EQ(ArchiveReader(r.vaults[1]).manifest()["settings"], nlohmann::json::object());
}

TEST(BackupExport, CancelLeavesNoArchive) {
    Library a;
    a.seal_picture("k:1", "sealed picture");
    // The hook runs inside emit, so the cancel falls at a known point: the cards have been handled
    // and the chats are just being reported.
    a.sink.on_emit = [&](const std::string& event, const nlohmann::json& p) {
        if (event == "backup-progress" && p["stage"] == "chats") a.job.cancel();
    };
    EXPECT_EQ(test::error_of([&] { backup_export(a.states(), a.to_dir()); }), "backup_cancelled");
    EXPECT_TRUE(test::names_in(a.out.path()).empty());
    EXPECT_FALSE(test::exists(a.main() + "/" + kMarkerName));
    EXPECT_FALSE(a.job.busy());
}

// A cancel while an extra vault's archive is written takes every archive of the run away, the
// main one included, and says it was cancelled (not that one vault could not be saved).
TEST(BackupExport, CancelDuringAnExtraVaultLeavesNoArchive) {
    Library a;
    library::vault_add(a.v.vault, a.db, a.registry, "Work", a.folder("work"));
    {
        auto work = library::vault_open_folder(a.folder("work"), std::nullopt, a.v.vault);
        test::add_card(*work, a.v.vault, a.folder("work"), "w1", "Worker");
    }
    // Each archive starts with its own cards stage at done 0. The first belongs to the main vault
    // and the second to Work, so the cancel comes after the main archive's turn. The count of 2
    // checked below shows that this point was really reached.
    int card_stages = 0;
    a.sink.on_emit = [&](const std::string& event, const nlohmann::json& p) {
        const bool stage_start = event == "backup-progress" && p["stage"] == "cards" && p["done"] == 0;
        if (stage_start && ++card_stages == 2) a.job.cancel();
    };
    EXPECT_EQ(test::error_of([&] { backup_export(a.states(), a.to_dir("bk.zcbak")); }), "backup_cancelled");
    EXPECT_EQ(card_stages, 2);
    EXPECT_TRUE(test::names_in(a.out.path()).empty());
    EXPECT_FALSE(a.job.busy());
}

TEST(BackupExport, LockedVaultStops) {
    Library a;
    a.sink.on_emit = [&](const std::string& event, const nlohmann::json& p) {
        // Takes the key away in the middle of the run. A lost key has to end the export with an
        // error; if it were treated like a missing blob, the result would be an archive with its
        // items listed as skipped.
        if (event == "backup-progress" && p["stage"] == "cards" && p["done"] == 0) a.v.vault.take_and_wipe();
    };
    EXPECT_EQ(test::error_of([&] { backup_export(a.states(), a.to_dir()); }), "vault is locked");
    EXPECT_TRUE(test::names_in(a.out.path()).empty());
}

// The user's folder is swapped for a link to another folder after the archive is written and
// before it is placed: the export fails and writes nothing in the other folder, to a save
// dialog's file or to an export folder alike.
TEST(BackupExport, AFolderSwappedForALinkGetsNothing) {
    for (const bool to_dest : {true, false}) {
        SCOPED_TRACE(to_dest ? "dest" : "dir");
        Library a;
        test::TempFolder elsewhere;
        const fs::path folder = fs::path(a.out.path()) / "chosen";
        fs::create_directories(folder);
        auto s = a.states();
        s.step_hook = [&](const char* step) {
            // The hook is called at several steps, and the view compares the text of the step, not
            // the pointer.
            if (std::string_view(step) != "partial written") return;
            fs::rename(folder, fs::path(a.out.path()) / "moved-away");
            // The requested path still resolves, but now leads into the other folder, so an export
            // that simply opened it again would write there.
            fs::create_directory_symlink(elsewhere.path(), folder);
        };
        auto req = a.to_dir();
        if (to_dest) req.dest = (folder / "chosen.zcbak").string();
        else req.dir = folder.string();
        // Any failure will do here; error_of gives this text when nothing was thrown.
        EXPECT_NE(test::error_of([&] { backup_export(s, req); }), "<no error>");
        EXPECT_TRUE(test::names_in(elsewhere.path()).empty());
        EXPECT_FALSE(test::exists(a.main() + "/backup-export.partial"));
    }
}

// A child process runs the export to `dest` and is killed at each step: the user's file is the
// old one or the whole new archive, never a part.
TEST(BackupExport, KilledAtEachStepLeavesDestOldOrNew) {
    struct Case {
        const char* step;
        bool dest_new;
    };
    // The rename is the turning point. Up to it the new archive stands under other names and dest
    // keeps its old bytes; after it dest is the whole new archive, even though the job has not yet
    // tidied up.
    const Case cases[] = {{"partial written", false}, {"dest partial written", false}, {"renamed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Library a;
        const std::string dest = a.out / "chosen.zcbak";
        test::put_file(dest, "old archive");
        // The child has its own copy of the account in memory but works on the same files. SIGKILL
        // cannot be caught, so no destructor or handler runs in the child and its marker and
        // partial files stay on disk, as after a crash.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto s = a.states();
            s.step_hook = [&](const char* step) {
                if (std::string_view(step) == c.step) ::raise(SIGKILL);
            };
            auto req = a.to_dir();
            req.dest = dest;
            try {
                backup_export(s, req);
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // If the step is never reached, the child leaves with code 3 instead of the signal, and
        // the test fails here rather than passing without a kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The manifest is written last, so finding it as the last entry shows that the archive is
        // complete.
        if (c.dest_new) EXPECT_EQ(ArchiveReader(dest).names().back(), "manifest.json");
        else EXPECT_EQ(test::read_file(dest), "old archive");
        // The next unlock clears what the killed job left.
        const auto marker = backup_unfinished(a.job, a.root, a.db);
        // The marker left on disk tells the parent, whose own job never ran, which operation was
        // cut short. The same call must have removed the partial files and the working folder.
        EXPECT_EQ(marker["op"], "export");
        EXPECT_FALSE(test::exists(a.main() + "/backup-export.partial"));
        EXPECT_FALSE(test::exists(dest + ".partial"));
        EXPECT_FALSE(test::exists(a.main() + "/.backup-export"));
    }
}

}  // namespace
}  // namespace ovik::backup
