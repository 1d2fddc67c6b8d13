// Every multi-step write, stopped by SIGKILL before each of its durable steps in turn (the
// crash-point program counts the file writes, flushes, renames, moves and database commits):
// after each stop the program starts again and finds the library whole, in its old state or
// its new one, every item readable exactly once, the database's crash_integrity check clean and no
// temporary file left. The loop ends at the first run the write finishes untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/open.hpp"
#include "fakes/ext_packages.hpp"
#include "platform/credential_store.hpp"
#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/program.hpp"
#include "vault/accounts.hpp"
#include "vault/vault.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

#ifdef OVIK_CRASHPOINTS_BINARY

namespace {

const std::string kCrashPassword = "a long enough password";

// The credential store of the test process: nothing is remembered.
struct CrashNoStore : ovik::platform::CredentialStore {
    std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
    void set(const std::string&, const std::string&, const std::string&) override {}
    bool remove(const std::string&, const std::string&) override { return false; }
};

struct CrashLibrary {
    fs::path home;
    std::string account, keychain, root;
    std::string db() const { return root + "/ovik.db"; }
};

std::string crash_card(const std::string& id, const std::string& name, bool art = false) {
    Json doc = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", name}}}};
    if (art) doc["data"]["assets"] = {{{"type", "icon"}, {"uri", "data:image/png;base64,aGVsbG8="}}};
    return doc.dump();
}

std::optional<std::string> crash_card_name(BridgeClient& page, const std::string& id) {
    const auto r = page.invoke("card_load", {{"id", id}}, 30s);
    if (!r.ok) return std::nullopt;
    const Json doc = r.value.is_string() ? Json::parse(r.value.get<std::string>()) : r.value;
    return doc["data"]["name"].get<std::string>();
}

std::optional<std::string> crash_chat_text(BridgeClient& page, const std::string& id) {
    const auto r = page.invoke("vode_load", {{"id", id}}, 30s);
    if (!r.ok || !r.bytes) return std::nullopt;
    return std::string(r.bytes->begin(), r.bytes->end());
}

// How many rows of the card list carry `id`.
std::size_t crash_listed(BridgeClient& page, const std::string& id) {
    std::size_t n = 0;
    for (const auto& row : ok(page.invoke("card_list", Json::object(), 30s)))
        if (row.value("id", "") == id) ++n;
    return n;
}

// What a stopped write left behind. The running program's own atomic writes in flight (their
// temporary names carry its pid) are not leftovers.
std::vector<std::string> stray_files(const fs::path& folder, pid_t running = -1) {
    const std::string ours = "." + std::to_string(running) + ".";
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (running > 0 && name.ends_with(".tmp") && name.find(ours) != std::string::npos) continue;
        if (name.ends_with(".tmp") || name.ends_with(".restore-tmp") || name == ".restore-staging" ||
            name == ".ovik-data-move.json" || it->path().parent_path().filename() == "data-moves")
            out.push_back(it->path().string());
    }
    return out;
}

// PRAGMA integrity_check of the library's database, opened with the vault's key.
std::string crash_integrity(const CrashLibrary& lib, const std::string& db_path) {
    ovik::vault::Vault vault;
    CrashNoStore store;
    ovik::vault::vault_unlock_password(vault, store, lib.account, lib.keychain, kCrashPassword, false);
    auto conn = ovik::db::Connection::open(db_path, ovik::db::vault_open_flags());
    std::string key = ovik::db::key_literal(vault);
    conn->exec("PRAGMA key = \"" + key + "\";");
    auto stmt = conn->prepare("PRAGMA integrity_check");
    return stmt.step() ? stmt.get_text(0) : "no answer";
}

struct CrashSession {
    std::unique_ptr<ovik::test::Running> app;
    std::unique_ptr<BridgeClient> page;
};

// `db`: the database the page's pointer names (empty: the library's own).
CrashSession start_at(const CrashLibrary& lib, std::vector<std::string> env, bool first = false, std::string db = "") {
    CrashSession s;
    s.app = std::make_unique<ovik::test::Running>(lib.home, std::move(env), OVIK_CRASHPOINTS_BINARY);
    s.page = BridgeClient::ipc(s.app->port, s.app->token, "main");
    if (first) {
        ok(s.page->invoke("vault_init", {{"accountPath", lib.account}, {"keychainAccount", lib.keychain},
                                         {"username", "crash"}, {"password", kCrashPassword}, {"remember", false}}, 60s));
        ok(s.page->invoke("claim_data_root", {{"root", lib.root}, {"accountId", "default"}}));
    } else {
        ok(s.page->invoke("vault_unlock_password", {{"accountPath", lib.account}, {"keychainAccount", lib.keychain},
                                                    {"password", kCrashPassword}, {"remember", false}}, 60s));
    }
    ok(s.page->invoke("db_init", {{"dbPath", db.empty() ? lib.db() : db}, {"legacyPath", nullptr}}, 60s));
    return s;
}

// One multi-step write: the library it starts from, the write, and the check of a library
// found after a stop (`done`: the write had answered).
struct WriteCase {
    const char* name;
    std::function<void(const CrashLibrary&, BridgeClient&)> prepare;
    // Sends the write; `before` runs first in the same program (outside the count).
    std::function<void(const CrashLibrary&, CrashSession&)> before;
    std::function<std::int64_t(const CrashLibrary&, BridgeClient&)> send;
    std::function<void(const CrashLibrary&, BridgeClient&, bool done)> check;
    // The database the next start opens (none: the library's own).
    std::function<std::string(const CrashLibrary&, bool done)> reopen_at;
};

const std::string kCrashChat = R"({"id":"v1","card_id":"c1","title":"Hi","messages":[]})";
const std::string kCrashHead = R"({"id":"v1","card_id":"c1","title":"Hi"})";

void crash_card_and_chat(const CrashLibrary&, BridgeClient& page) {
    ok(page.invoke("card_save", {{"cardJson", crash_card("c1", "Old")}, {"encryptImages", true}}, 30s));
    ok(page.invoke("vode_save", {{"vodeJson", kCrashChat}}, 30s));
}

void card_and_chat_whole(BridgeClient& page) {
    EXPECT_EQ(crash_card_name(page, "c1"), "Old");
    EXPECT_EQ(crash_listed(page, "c1"), 1u);
    EXPECT_EQ(crash_chat_text(page, "v1"), kCrashChat);
}

std::string crash_moved_to(const CrashLibrary& lib) { return (lib.home / "moved").string(); }

// The moved library: the card and chat, and a card with its picture. The page claims the new
// folder before it moves a library there.
void crash_moved_library(const CrashLibrary& lib, BridgeClient& page) {
    crash_card_and_chat(lib, page);
    ok(page.invoke("card_save", {{"cardJson", crash_card("c2", "Art", true)}, {"encryptImages", true}}, 30s));
    ok(page.invoke("claim_data_root", {{"root", crash_moved_to(lib)}, {"accountId", "default"}}));
}

void moved_library_whole(BridgeClient& page) {
    card_and_chat_whole(page);
    EXPECT_EQ(crash_card_name(page, "c2"), "Art");
    EXPECT_TRUE(ok(page.invoke("card_image_get", {{"id", "c2"}}, 30s)).is_string()) << "the picture does not read";
}

std::int64_t send_crash_move(const CrashLibrary& lib, BridgeClient& page) {
    const std::string to = crash_moved_to(lib);
    return page.send_invoke("data_dir_migrate", {{"oldDb", lib.db()}, {"newDb", to + "/ovik.db"},
                                                 {"oldBlobs", lib.root + "/blobs"}, {"newBlobs", to + "/blobs"},
                                                 {"oldImages", lib.root + "/images"}, {"newImages", to + "/images"}});
}

// The library's files are all at `place`: none is left at the other one (empty folders and a
// claim marker aside).
void moved_library_only_at(const CrashLibrary& lib, const std::string& place) {
    const std::string other = place == lib.root ? crash_moved_to(lib) : lib.root;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(other, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().filename() != ".qelchat-vault")
            ADD_FAILURE() << "left at the other place: " << it->path().string();
    for (const char* item : {"ovik.db", "blobs", "images"}) EXPECT_TRUE(fs::exists(place + "/" + item)) << item;
}

std::vector<WriteCase> write_cases() {
    std::vector<WriteCase> out;
    out.push_back({"CardSaveWithArt",
                   [](const CrashLibrary&, BridgeClient& page) {
                       ok(page.invoke("card_save", {{"cardJson", crash_card("c1", "Old")}, {"encryptImages", true}}, 30s));
                   },
                   {},
                   [](const CrashLibrary&, BridgeClient& page) {
                       return page.send_invoke("card_save",
                                               {{"cardJson", crash_card("c1", "New", true)}, {"encryptImages", true}});
                   },
                   [](const CrashLibrary&, BridgeClient& page, bool done) {
                       const auto name = crash_card_name(page, "c1");
                       if (done) {
                           EXPECT_EQ(name, "New");
                       }
                       EXPECT_TRUE(name == "Old" || name == "New") << name.value_or("<unreadable>");
                       EXPECT_EQ(crash_listed(page, "c1"), 1u);
                   }});
    out.push_back({"ChatDelta", crash_card_and_chat, {},
                   [](const CrashLibrary&, BridgeClient& page) {
                       return page.send_invoke("vode_save_delta",
                                               {{"id", "v1"}, {"base", ovik::fakes::sha256_hex_of(kCrashChat)}, {"head", kCrashHead},
                                                {"start", 0}, {"deleteCount", 0},
                                                {"items", Json::array({R"({"role":"user","text":"hi"})"})}, {"len", 1}});
                   },
                   [](const CrashLibrary&, BridgeClient& page, bool done) {
                       const auto text = crash_chat_text(page, "v1");
                       ASSERT_TRUE(text) << "the chat does not read";
                       const Json doc = Json::parse(*text);
                       const std::size_t n = doc["messages"].size();
                       EXPECT_TRUE(n == 0 || n == 1) << *text;
                       if (done) {
                           EXPECT_EQ(n, 1u);
                       }
                       EXPECT_EQ(crash_card_name(page, "c1"), "Old");
                   }});
    // Stopped before the page wrote its pointer, the restart opens the old place (once the
    // move has answered, the page points at the new place and the restart opens it there).
    out.push_back({"DataRootMove", crash_moved_library, {}, send_crash_move,
                   [](const CrashLibrary& lib, BridgeClient& page, bool done) {
                       moved_library_whole(page);
                       moved_library_only_at(lib, done ? crash_moved_to(lib) : lib.root);
                   },
                   [](const CrashLibrary& lib, bool done) { return done ? crash_moved_to(lib) + "/ovik.db" : lib.db(); }});
    // The user (or a pointer written before the stop) opens the new place: the move finishes.
    out.push_back({"DataRootMoveOpenedThere", crash_moved_library, {}, send_crash_move,
                   [](const CrashLibrary& lib, BridgeClient& page, bool done) {
                       if (!done && fs::exists(lib.db())) {
                           // Stopped before the move's journal was down: nothing had moved, and
                           // the new place is a new, empty library (no journal is left: the
                           // stray-file check).
                           EXPECT_EQ(crash_listed(page, "c1"), 0u);
                           EXPECT_EQ(crash_integrity(lib, lib.db()), "ok");
                           for (const char* item : {"blobs", "images"}) EXPECT_FALSE(fs::is_empty(lib.root + "/" + item)) << item;
                           return;
                       }
                       moved_library_whole(page);
                       moved_library_only_at(lib, crash_moved_to(lib));
                   },
                   [](const CrashLibrary& lib, bool) { return crash_moved_to(lib) + "/ovik.db"; }});
    out.push_back({"VaultMove",
                   [](const CrashLibrary& lib, BridgeClient& page) {
                       crash_card_and_chat(lib, page);
                       ok(page.invoke("vault_add", {{"name", "Extra"}, {"root", (lib.home / "extra").string()}}, 30s));
                   },
                   {},
                   [](const CrashLibrary&, BridgeClient& page) {
                       const std::string id = ok(page.invoke("vaults_list"))["list"].at(0)["id"];
                       return page.send_invoke("cards_move_to_vault", {{"ids", {"c1"}}, {"target", id}});
                   },
                   [](const CrashLibrary&, BridgeClient& page, bool done) {
                       // The card with its chat is in one vault or the other, never in both.
                       const std::string id = ok(page.invoke("vaults_list"))["list"].at(0)["id"];
                       const std::size_t here = crash_listed(page, "c1");
                       if (here == 1) {
                           EXPECT_EQ(crash_chat_text(page, "v1"), kCrashChat);
                       }
                       ok(page.invoke("vault_switch", {{"id", id}}, 60s));
                       const std::size_t there = crash_listed(page, "c1");
                       if (there == 1) {
                           EXPECT_EQ(crash_card_name(page, "c1"), "Old");
                           EXPECT_EQ(crash_chat_text(page, "v1"), kCrashChat);
                       }
                       EXPECT_EQ(here + there, 1u);
                       if (done) {
                           EXPECT_EQ(there, 1u);
                       }
                       ok(page.invoke("vault_switch", {{"id", nullptr}}, 60s));
                   }});
    out.push_back({"RestoreCommit",
                   [](const CrashLibrary& lib, BridgeClient& page) {
                       crash_card_and_chat(lib, page);
                       ok(page.invoke("backup_export", {{"dir", (lib.home / "out").string()}, {"filename", "b.zcbak"},
                                                        {"settings", Json::object()}, {"extraImages", Json::object()},
                                                        {"created", "2026-01-01T00:00:00.000Z"}, {"skipped", Json::array()}},
                                      60s));
                       ok(page.invoke("card_save", {{"cardJson", crash_card("c1", "Changed")}, {"encryptImages", true}}, 30s));
                       ok(page.invoke("vode_delete", {{"id", "v1"}}, 30s));
                   },
                   [](const CrashLibrary& lib, CrashSession& s) {
                       auto desktop = BridgeClient::platform(s.app->port, s.app->token);
                       ASSERT_TRUE(desktop->ping());
                       ovik::test::choose_in_dialog(*s.page, *desktop, "open", {(lib.home / "out" / "b.zcbak").string()});
                   },
                   [](const CrashLibrary& lib, BridgeClient& page) {
                       return page.send_invoke("backup_restore",
                                               {{"path", (lib.home / "out" / "b.zcbak").string()}, {"syncReplace", false}});
                   },
                   [](const CrashLibrary&, BridgeClient& page, bool done) {
                       const auto name = crash_card_name(page, "c1");
                       const auto chat = crash_chat_text(page, "v1");
                       EXPECT_EQ(crash_listed(page, "c1"), 1u);
                       if (name == "Changed") {
                           EXPECT_FALSE(done);
                           EXPECT_EQ(chat, std::nullopt);
                       } else {
                           EXPECT_EQ(name, "Old");
                           EXPECT_EQ(chat, kCrashChat);
                       }
                   }});
    out.push_back({"ExtensionInstall", [](const CrashLibrary&, BridgeClient& page) {
                       ok(page.invoke("settings_set", {{"key", "extensions"}, {"value", Json{{"anySource", true}}.dump()}}));
                   },
                   [](const CrashLibrary& lib, CrashSession& s) {
                       auto desktop = BridgeClient::platform(s.app->port, s.app->token);
                       ASSERT_TRUE(desktop->ping());
                       ovik::test::choose_in_dialog(*s.page, *desktop, "open", {(lib.home / "hello.qelext").string()});
                   },
                   [](const CrashLibrary& lib, BridgeClient& page) {
                       const std::string zip = ovik::test::read_file(lib.home / "hello.qelext");
                       return page.send_invoke("ext_install", {{"path", (lib.home / "hello.qelext").string()},
                                                               {"sha256", ovik::fakes::sha256_hex_of(zip)}});
                   },
                   [](const CrashLibrary&, BridgeClient& page, bool done) {
                       std::size_t n = 0;
                       for (const auto& e : ok(page.invoke("ext_list")))
                           if (e.value("id", "") == "hello.ext") ++n;
                       EXPECT_LE(n, 1u);
                       if (done) {
                           EXPECT_EQ(n, 1u);
                       }
                       if (n == 1) {
                           EXPECT_TRUE(page.invoke("ext_load", {{"id", "hello.ext"}}, 30s).ok);
                       }
                   }});
    return out;
}

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Folders and regular files only: the runtime folder holds the program's sockets.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        if (e.is_directory()) copy_tree(e.path(), to / e.path().filename());
        else if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
    }
}

class CrashPointsE2e : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CrashPointsE2e, EveryStopLeavesTheOldOrTheNewLibrary) {
    const WriteCase& c = GetParam();
    const fs::path base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    const fs::path pristine = base / "pristine";
    CrashLibrary lib{pristine, (pristine / "data" / "ovik-account.json").string(),
                "e2e-crash-" + std::string(c.name) + "-" + std::to_string(::getpid()), (pristine / "Documents" / "qel-vode" / "library").string()};
    {
        if (std::string(c.name) == "ExtensionInstall") {
            fs::create_directories(pristine);
            ovik::fakes::SigningKey author;
            std::ofstream(pristine / "hello.qelext", std::ios::binary)
                << ovik::fakes::signed_package(author, ovik::fakes::manifest_for(author, "hello.ext"), {{"ding.mp3", "ID3\x04sound"}});
        }
        CrashSession s = start_at(lib, {}, true);
        // The person chose the home folder in a dialog once (a new vault and exports go there).
        auto desktop = BridgeClient::platform(s.app->port, s.app->token);
        ASSERT_TRUE(desktop->ping());
        ovik::test::choose_in_dialog(*s.page, *desktop, "folder", {lib.home.string()});
        c.prepare(lib, *s.page);
    }

    bool finished = false;
    for (int n = 1; n <= 200 && !finished; ++n) {
        SCOPED_TRACE("stopped before step " + std::to_string(n));
        // The stored paths are absolute, so every run works in the same folder: a copy of the
        // library as prepared waits aside and takes the folder back after the run.
        const fs::path aside = base / "aside";
        copy_tree(pristine, aside);
        const CrashLibrary& run = lib;
        const fs::path arm = base / "armed";
        fs::remove(arm);
        {
            CrashSession s = start_at(run, {"OVIK_CRASH_AT=" + std::to_string(n), "OVIK_CRASH_ARM=" + arm.string()});
            if (c.before) c.before(run, s);
            std::ofstream(arm) << "1";
            const std::int64_t call = c.send(run, *s.page);
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (s.app->child.wait_exit(0ms)) break;
                try {
                    const auto r = s.page->wait_reply(call, 200ms);
                    ASSERT_TRUE(r.ok) << r.error;
                    finished = true;
                    break;
                } catch (const std::exception&) {
                }
            }
        }
        const std::string db = c.reopen_at ? c.reopen_at(run, finished) : run.db();
        {
            CrashSession s = start_at(run, {}, false, db);
            c.check(run, *s.page, finished);
            EXPECT_EQ(stray_files(run.home, s.app->child.pid()), std::vector<std::string>{});
        }
        EXPECT_EQ(crash_integrity(run, db), "ok");
        fs::remove_all(pristine);
        fs::rename(aside, pristine);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished) << "the write never finished";
}

// The move has answered, but the program ends before the page writes its pointer: the next
// start opens the old place, and the library is whole there again, nothing of it left at the
// new place.
TEST(CrashPointsE2eMove, AStopBeforeThePointerNamesTheNewPlaceLeavesTheLibraryAtTheOld) {
    const fs::path base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    CrashLibrary lib{base, (base / "data" / "ovik-account.json").string(),
                     "e2e-crash-pointer-" + std::to_string(::getpid()), (base / "Documents" / "qel-vode" / "library").string()};
    const std::string to = (base / "moved").string();
    {
        CrashSession s = start_at(lib, {}, true);
        crash_card_and_chat(lib, *s.page);
        auto desktop = BridgeClient::platform(s.app->port, s.app->token);
        ASSERT_TRUE(desktop->ping());
        ovik::test::choose_in_dialog(*s.page, *desktop, "folder", {to});
        ok(s.page->invoke("data_dir_migrate", {{"oldDb", lib.db()}, {"newDb", to + "/ovik.db"},
                                               {"oldBlobs", lib.root + "/blobs"}, {"newBlobs", to + "/blobs"},
                                               {"oldImages", lib.root + "/images"}, {"newImages", to + "/images"}},
                          60s));
        // The session ends with SIGKILL, before any pointer write.
    }
    {
        CrashSession s = start_at(lib, {});
        card_and_chat_whole(*s.page);
        EXPECT_EQ(stray_files(lib.home), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(to + "/ovik.db"));
    EXPECT_EQ(crash_integrity(lib, lib.db()), "ok");
}

INSTANTIATE_TEST_SUITE_P(Writes, CrashPointsE2e, ::testing::ValuesIn(write_cases()),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

}  // namespace

#endif
