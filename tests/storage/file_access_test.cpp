// Exports and page-named paths: cleaned free names, chunks, and the grants that alone let a
// path reach the disk.
#include "storage/files/file_access.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "storage/export_names.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_support.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

namespace ovik::storage {
namespace {

using test::error_of;
namespace fs = std::filesystem;

// An unopened file reads as an empty string, the same as an empty one, so a match with non-empty
// text also proves the file is there.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is on disk before the next line runs. The parent folder has to exist, because a failed open
// raises nothing.
void put_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string b64(const std::string& s) {
    return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Each test gets fresh folders and a fresh grants object. Since grants is declared last it is
// destroyed first, while the folders its protected callback refers to still exist.
struct Files : ::testing::Test {
    test::ChatLibrary lib;
    test::TempFolder out;       // granted through a folder dialog
    test::TempFolder outside;   // never chosen
    test::TempFolder app_data;  // the application's own folder
    test::TempFolder downloads;
    FileGrants grants;

    void SetUp() override {
        // The callback captures the fixture and names two folders that stay refused even when a
        // dialog grants them or a folder above them.
        grants.set_protected([this] { return std::vector<std::string>{app_data.path(), lib.v.dir.path()}; });
        // This folder does not exist yet. The export to it later relies on the call creating it.
        grants.set_default_export_folder(downloads / "Exports");
        grants.granted("folder", {out.path()});
    }
    std::string export_text(const std::string& dir, const std::string& name, const std::string& content = "x") {
        return save_export(grants, lib.db, lib.v.vault, dir, name, content);
    }
    // Sends one piece of a longer export into the granted folder. The flags mark the first and
    // last piece, and a single call with both set is a complete run.
    std::string chunk(const std::string& name, const std::string& data, bool first, bool last) {
        return save_export_chunk(grants, lib.db, lib.v.vault, out.path(), name, b64(data), first, last);
    }
    std::string read(const std::string& path) { return read_file_b64(grants, lib.db, lib.v.vault, path); }
};

// These cases need no grants, as the helpers work on names alone, apart from the free-name part,
// which looks in a real folder.
TEST(ExportNames, CleanedNamesStemsAndFreeNames) {
    const std::string letters150(150, 'a'), letters200(200, 'b');
    // Reserved device names get an underscore before the first dot, so Nul.tar.gz becomes
    // Nul_.tar.gz, while longer names such as com10 and console pass unchanged. The 150-letter
    // stem is cut to 120 and keeps its .png, whereas the 200 letters after "x." count as the
    // extension and stay whole.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"", "export"}, {"...", "export"}, {"   ", "export"}, {".", "export"},
        {"a/b:c?.json", "a_b_c_.json"}, {"a\tb\nc", "a_b_c"},
        {"con", "con_"}, {"CON.txt", "CON_.txt"}, {"Nul.tar.gz", "Nul_.tar.gz"},
        {"com1.backup.json", "com1_.backup.json"}, {"com0.json", "com0_.json"}, {"lpt\u00b9.png", "lpt\u00b9_.png"},
        {"console.txt", "console.txt"}, {"com10.txt", "com10.txt"}, {"comx.txt", "comx.txt"},
        {"name. .json", "name.json"}, {"report.txt. ", "report.txt"}, {".env", ".env"},
        {letters150 + ".png", std::string(120, 'a') + ".png"}, {"x." + letters200, "x." + letters200},
    };
    for (const auto& [in, want] : names) EXPECT_EQ(export_file_name(in), want) << in;
    // An export never lands as a hidden file.
    EXPECT_EQ(export_command_name(".env"), "_env");
    EXPECT_EQ(export_command_name("..."), "export");

    // A double extension is kept together only in some cases: .tar.gz and .7z.001 stay whole,
    // while Backup.TAR.GZ splits at its last dot. A leading dot starts no extension, so .env is
    // all stem. Stem plus extension always gives back the input in these rows.
    const std::vector<std::tuple<std::string, std::string, std::string>> splits = {
        {"backup.tar.gz", "backup", ".tar.gz"}, {"Backup.TAR.GZ", "Backup.TAR", ".GZ"},
        {"notes.final-copy.txt", "notes.final-copy", ".txt"}, {"archive.7z.001", "archive", ".7z.001"},
        {"a..b", "a.", ".b"}, {".env", ".env", ""}, {"README", "README", ""},
    };
    for (const auto& [in, stem, ext] : splits) EXPECT_EQ(export_name_split(in), std::make_pair(stem, ext)) << in;

    test::TempFolder dir;
    // The counter starts at 2 and goes before the extension found by the split, hence "backup
    // (2).tar.gz" and not "backup.tar (2).gz".
    const std::vector<std::pair<std::string, std::vector<std::string>>> frees = {
        {"card.png", {"card.png", "card (2).png", "card (3).png"}},
        {"backup.tar.gz", {"backup.tar.gz", "backup (2).tar.gz"}},
        {"README", {"README", "README (2)"}},
    };
    for (const auto& [name, sequence] : frees)
        for (const auto& want : sequence) {
            const std::string got = export_path(dir.path(), name);
            EXPECT_EQ(got, dir / want);
            // Occupies the name just returned, so the next round has to move on to the following
            // number.
            put_text(got, "taken");
        }
}

TEST_F(Files, ExportsTakeFreeNamesAndChunksAssembleInAPartFile) {
    put_text(out / "card.png", "old");
    EXPECT_EQ(export_text(out.path(), "card.png"), out / "card (2).png");
    // The trailing slash must not show up in the returned path, and the count goes on from the
    // export before.
    EXPECT_EQ(export_text(out.path() + "/", "card.png", "third"), out / "card (3).png");
    EXPECT_EQ(file_text(out / "card.png"), "old");
    EXPECT_EQ(file_text(out / "card (3).png"), "third");
    // Both missing folder levels are created, and the name goes through the hidden-file rule, so
    // .env lands as _env.
    EXPECT_EQ(save_export_bytes(grants, lib.db, lib.v.vault, out / "new/sub", ".env", b64("k=v")), out / "new/sub/_env");
    EXPECT_EQ(file_text(out / "new/sub/_env"), "k=v");
    // The dollar sign has character code 36 and sits at index 2 of the text. Bad base64 has to
    // fail before a file appears under the export name.
    EXPECT_EQ(error_of([&] { save_export_bytes(grants, lib.db, lib.v.vault, out.path(), "b.bin", "ab$="); }),
              "Invalid symbol 36, offset 2.");
    EXPECT_FALSE(fs::exists(out / "b.bin"));

    EXPECT_EQ(chunk("big.zip", "one", true, false), out / "big.zip.part");
    EXPECT_EQ(chunk("big.zip", "two", false, false), out / "big.zip.part");
    // Takes the final name in the middle of the run. The free name is therefore settled at the
    // last chunk, which moves on to "big (2).zip" instead of overwriting this file.
    put_text(out / "big.zip", "taken");
    EXPECT_EQ(chunk("big.zip", "three", false, true), out / "big (2).zip");
    EXPECT_EQ(file_text(out / "big (2).zip"), "onetwothree");
    EXPECT_FALSE(fs::exists(out / "big.zip.part"));
    // A run whose first call is missing starts the part file anyway.
    EXPECT_EQ(chunk("solo.bin", "only", false, true), out / "solo.bin");
    EXPECT_EQ(file_text(out / "solo.bin"), "only");

    // The default export folder takes exports (created when missing) and nothing else.
    EXPECT_EQ(export_text(downloads / "Exports", "a.txt"), downloads / "Exports/a.txt");
    // Being allowed to export into a folder gives no right to read from it, not even a file the
    // export itself just wrote.
    EXPECT_EQ(error_of([&] { read(downloads / "Exports/a.txt"); }), kChooseInDialog);
}

TEST_F(Files, ReadsAndSaveTargetsNeedAGrant) {
    put_text(out / "empty", "");
    EXPECT_EQ(read(out / "empty"), "");
    // The path lies in a granted folder, so the check passes and the system's own error comes
    // through with the path in front.
    EXPECT_EQ(error_of([&] { read(out / "missing.txt"); }), out / "missing.txt" + ": No such file or directory (os error 2)");
    put_text(outside / "picked.png", "png");
    put_text(outside / "secret", "s");
    // An open grant covers this one file. Its neighbours and writing to it stay refused, as the
    // table below shows.
    grants.granted("open", {outside / "picked.png"});
    EXPECT_EQ(read(outside / "picked.png"), b64("png"));
    const auto raw = read_file_bytes(grants, lib.db, lib.v.vault, outside / "picked.png");
    EXPECT_EQ(std::string(raw.bytes.begin(), raw.bytes.end()), "png");

    // save_text_to: the save dialog's path (also before it exists), replaced, answered as given.
    grants.granted("save", {outside / "later/recovery.txt"});
    EXPECT_EQ(save_text_to(grants, lib.db, lib.v.vault, outside / "later/recovery.txt", "one"), outside / "later/recovery.txt");
    EXPECT_EQ(save_text_to(grants, lib.db, lib.v.vault, outside / "later/recovery.txt", "two"), outside / "later/recovery.txt");
    EXPECT_EQ(file_text(outside / "later/recovery.txt"), "two");
    // No save dialog chose this path. This name is accepted inside a granted folder, while
    // autostart.desktop in the same folder is refused below.
    EXPECT_EQ(save_text_to(grants, lib.db, lib.v.vault, out / "qel-review-report.csv", "a,b"), out / "qel-review-report.csv");

    // Three ways out of the granted folder: a link to a folder, a link to a file, and a link whose
    // target does not exist and could be created by a careless write.
    fs::create_symlink(outside.path(), out / "link-out");
    fs::create_symlink(outside / "secret", out / "file-link");
    fs::create_symlink(outside / "nowhere", out / "dangling");
    fs::create_directories(app_data / "inner");
    // Grants the protected folder on purpose, so its refusals below come from the protection and
    // not from a missing grant.
    grants.granted("folder", {app_data.path()});
    // The calls are only stored here and run in the loop below. The file secret2 is never created,
    // yet it must give the same refusal as an existing one, so the answer does not tell whether an
    // unchosen file exists.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"an unchosen file", [&] { read(outside / "secret"); }},
        {"a file beside a chosen one", [&] { read(outside / "secret2"); }},
        {"dot-dot out of a granted folder", [&] { read(out / "sub/../../" + fs::path(outside.path()).filename().string() + "/secret"); }},
        {"a folder link out", [&] { read(out / "link-out/secret"); }},
        {"a file link out", [&] { read(out / "file-link"); }},
        {"the application data folder", [&] { read(app_data / "inner"); }},
        {"a path with a NUL", [&] { read(out / std::string("a\0b", 3)); }},
        {"write anywhere", [&] { save_text_to(grants, lib.db, lib.v.vault, outside / "secret", "x"); }},
        {"write an opened file", [&] { save_text_to(grants, lib.db, lib.v.vault, outside / "picked.png", "x"); }},
        {"another name in a granted folder", [&] { save_text_to(grants, lib.db, lib.v.vault, out / "autostart.desktop", "x"); }},
        {"export to an unchosen folder", [&] { export_text(outside / "new", "login.sh"); }},
        {"export through a link", [&] { export_text(out / "link-out", "login.sh"); }},
        {"export through a dangling link", [&] { export_text(out / "dangling", "login.sh"); }},
        {"export into the app data", [&] { export_text(app_data / "inner", "x.txt"); }},
        {"a chunk to an unchosen folder", [&] {
             save_export_chunk(grants, lib.db, lib.v.vault, outside.path(), "c.bin", b64("c"), true, true);
         }},
    };
    for (const auto& [what, call] : refused) EXPECT_EQ(error_of(call), kChooseInDialog) << what;
    // A refusal must also leave no trace: the old content is intact, and no folder, part file or
    // link target has been created.
    EXPECT_EQ(file_text(outside / "secret"), "s");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "c.bin.part"));
    EXPECT_FALSE(fs::exists(outside / "nowhere"));

    // A granted folder holding the vault's folder still does not reach it.
    grants.granted("folder", {fs::path(lib.v.dir.path()).parent_path().string()});
    // This same read was refused in the table. Its success now shows that the wide grant took
    // effect, so the refusal of the database on the next line is due to the protection.
    EXPECT_EQ(read(outside / "secret"), b64("s"));
    EXPECT_EQ(error_of([&] { read(lib.v.db_path()); }), kChooseInDialog);
}

// A link renamed over a granted file, and back, while the page reads it: the open never follows
// it, so the secret never comes back.
TEST_F(Files, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
    put_text(outside / "id_rsa", "SECRET");
    put_text(out / "F", "public");
    std::atomic<bool> stop{false};
    // Both replacements are prepared under other names and renamed over F. A rename is atomic, so
    // the reader finds either the link or a complete "public" file, never a missing or
    // half-written one.
    std::thread swapper([&] {
        const std::string file = out / "F", link_tmp = out / ".l", file_tmp = out / ".f";
        while (!stop) {
            std::error_code ec;
            fs::create_symlink(outside / "id_rsa", link_tmp, ec);
            std::rename(link_tmp.c_str(), file.c_str());
            put_text(file_tmp, "public");
            std::rename(file_tmp.c_str(), file.c_str());
        }
    });
    int served = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string got;
        try {
            got = read(out / "F");
            ++served;
        } catch (const std::exception&) {
            continue;  // refused, or the link met during the open
        }
        ASSERT_EQ(got, b64("public")) << "read " << i;
    }
    // The flag has to be set before the join, or the loop would never end.
    stop = true;
    swapper.join();
    // Without this the test would also pass if every read had been refused.
    EXPECT_GT(served, 0);
}

// The same race on an export folder: a link put in its place after the check gets nothing.
TEST_F(Files, AnExportFolderSwappedForALinkWritesNothingOutside) {
    fs::create_directories(out / "sub");
    std::atomic<bool> stop{false};
    // A link cannot be renamed over a directory, so the real folder is parked first. The unlink
    // removes the link itself and not its target, and it must come before the folder is moved
    // back, because a directory cannot be renamed over a link.
    std::thread swapper([&] {
        const std::string sub = out / "sub", parked = out / "parked", link_tmp = out / ".l";
        while (!stop) {
            std::error_code ec;
            fs::create_symlink(outside.path(), link_tmp, ec);
            std::rename(sub.c_str(), parked.c_str());
            std::rename(link_tmp.c_str(), sub.c_str());
            ::unlink(sub.c_str());
            std::rename(parked.c_str(), sub.c_str());
        }
    });
    for (int i = 0; i < 500; ++i) {
        // Success and refusal are both fine here, depending on where the swap stands. What counts
        // is the outside folder at the end.
        try {
            export_text(out / "sub", "x.txt");
            save_export_chunk(grants, lib.db, lib.v.vault, out / "sub", "c.bin", b64("c"), true, true);
        } catch (const std::exception&) {
        }
    }
    stop = true;
    swapper.join();
    // An empty folder rules out the finished exports and a left-over part file alike.
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A hard link has no target to resolve: its path really lies in the granted folder. Comparing
// paths cannot catch it, so the refusal has to come from the file's identity.
TEST_F(Files, AHardLinkToAProtectedFileIsRefused) {
    put_text(app_data / "ovik-account.json", "{\"key\":\"SECRET\"}");
    fs::create_hard_link(app_data / "ovik-account.json", out / "account-copy.json");
    fs::create_hard_link(lib.v.db_path(), out / "db-copy");
    EXPECT_EQ(error_of([&] { read(out / "account-copy.json"); }), kChooseInDialog);
    EXPECT_EQ(error_of([&] { read_file_bytes(grants, lib.db, lib.v.vault, out / "db-copy"); }), kChooseInDialog);
    // Files in the protected folders' subfolders too.
    fs::create_directories(app_data / "sub/deeper");
    put_text(app_data / "sub/deeper/token.txt", "SECRET");
    fs::create_hard_link(app_data / "sub/deeper/token.txt", out / "token-copy");
    EXPECT_EQ(error_of([&] { read(out / "token-copy"); }), kChooseInDialog);
    fs::create_directories(lib.v.dir / "blobs");
    const std::string blob = lib.v.dir / "blobs/card_x.blob";
    put_text(blob, "sealed");
    fs::create_hard_link(blob, out / "blob-copy");
    EXPECT_EQ(error_of([&] { read(out / "blob-copy"); }), kChooseInDialog);
    // A hard link between the user's own files is theirs to read.
    put_text(out / "mine", "m");
    // This file has two links as well, so a link count above one cannot by itself be the reason
    // for refusing.
    fs::create_hard_link(out / "mine", out / "mine-too");
    EXPECT_EQ(read(out / "mine-too"), b64("m"));
}

// FIFOs and devices answer at once, whatever a dialog returned; only regular files are read.
TEST_F(Files, SpecialFilesAnswerAtOnce) {
    // A plain blocking open of a FIFO for reading waits for a writer. None exists here, so such an
    // open would hang the test.
    ASSERT_EQ(::mkfifo((out / "pack.qelext").c_str(), 0600), 0);
    // Both devices are granted, so the refusal has to come from the file type. Reading either to
    // its end would never finish.
    grants.granted("open", {"/dev/zero", "/dev/urandom"});
    fs::create_directories(out / "folder");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {out / "pack.qelext", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/urandom", "not a regular file"},
        {out / "folder", "Is a directory (os error 21)"},
    };
    for (const auto& [path, text] : cases) {
        EXPECT_EQ(error_of([&] { read(path); }), path + ": " + text);
        EXPECT_EQ(error_of([&] { read_file_bytes(grants, lib.db, lib.v.vault, path); }), path + ": " + text);
    }
}

TEST_F(Files, FolderGrantsAreKeptSealedNewestSixtyFour) {
    std::vector<std::string> many;
    // SetUp has already granted one folder, which makes 71 in all. Keeping the newest 64 drops
    // that one and f0 to f5, leaving f6 to f69. None of these folders exists on disk.
    for (int i = 0; i < 70; ++i) many.push_back(outside / ("f" + std::to_string(i)));
    for (const auto& f : many) grants.granted("folder", {f});
    grants.store(lib.db, lib.v.vault);
    // The general settings route has to turn this key away, while the direct read with the vault
    // below still gets the list.
    EXPECT_EQ(setting_key_guard(kFileGrantsKey), "the file_grants setting is not readable here");
    const auto stored = nlohmann::json::parse(*settings_read(lib.db, lib.v.vault, kFileGrantsKey));
    ASSERT_EQ(stored.size(), kMaxFolderGrants);
    // The list runs from oldest to newest and holds canonical paths.
    EXPECT_EQ(stored.back(), *canonical_path(many.back()));

    FileGrants next;  // the next run
    // A new object knows no folders until load, so the success after it can only come from the
    // stored list.
    EXPECT_EQ(error_of([&] { next.granted_folder(many.back()); }), kChooseInDialog);
    next.load(lib.db, lib.v.vault);
    // A folder grant also covers paths below it, even ones that do not exist, and answers with the
    // canonical form.
    EXPECT_EQ(next.granted_folder(many.back() + "/below"), *canonical_path(many.back() + "/below"));
    EXPECT_EQ(error_of([&] { next.granted_folder(many.front()); }), kChooseInDialog);
    EXPECT_EQ(error_of([&] { next.granted_folder(out.path()); }), kChooseInDialog);  // the oldest went
}

}  // namespace
}  // namespace ovik::storage
