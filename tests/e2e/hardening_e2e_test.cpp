// What an odd id, path, message or peer can no longer do to the program, driven through the
// bridge of the real binary: lose a chat, half-do a save, hang the bridge, go unanswered, reach
// the bridge from another origin or start a second program on the same home.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

struct Home {
    fs::path dir = ovik::test::make_temp_dir();
    ~Home() { fs::remove_all(dir); }
};

// A started program with an unlocked vault and an open library.
struct Opened {
    Home home;
    ovik::test::Running app{home.dir};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
    std::string root = (home.dir / "Documents" / "qel-vode" / "library").string();

    Opened() {
        ovik::test::start_library(*page, {(home.dir / "data" / "ovik-account.json").string(),
                                          "e2e-hardening-" + std::to_string(::getpid()), root});
    }
    std::set<std::string> blob_names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(root + "/blobs")) out.insert(e.path().filename().string());
        return out;
    }
};

Json card(const std::string& id, const std::string& name) {
    return {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", name}}}};
}

std::string text_of(const ovik::test::Reply& r) {
    EXPECT_TRUE(r.ok && r.bytes) << r.error;
    return r.bytes ? std::string(r.bytes->begin(), r.bytes->end()) : std::string();
}

// The status of a request to the bridge with the given headers (an upgrade when `upgrade`).
int bridge_status(std::uint16_t port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                  bool upgrade) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream.expires_after(10s);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    if (upgrade) {
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    for (const auto& [name, value] : headers) req.set(name, value);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a refusal's body is not needed, an accepted upgrade has none
    http::read_header(stream, buffer, parser);
    return static_cast<int>(parser.get().result_int());
}

}  // namespace

// An id holding a NUL once named the file of the id before it ("v.blob\0zz" wrote vode_v.blob).
TEST(HardeningE2e, ChatIdsWithNulAreRefusedAndTouchNoOtherChat) {
    Opened lib;
    ok(lib.page->invoke("card_save", {{"cardJson", card("c1", "Ann").dump()}, {"encryptImages", false}}, 30s));
    const std::string mine = Json{{"id", "v"}, {"card_id", "c1"}, {"title", "mine"}}.dump();
    ok(lib.page->invoke("vode_save", {{"vodeJson", mine}}, 30s));
    const auto files = lib.blob_names();

    for (const std::string& id : {std::string("v.blob\0zz", 9), std::string("v\0x", 3), std::string("v\0y", 3)}) {
        const std::string other = Json{{"id", id}, {"card_id", "c1"}, {"title", "other"}}.dump();
        EXPECT_EQ(lib.page->invoke("vode_save", {{"vodeJson", other}}, 30s).error, "That chat id is not allowed.");
    }
    EXPECT_EQ(lib.page->invoke("card_save", {{"cardJson", card(std::string("c1\0x", 4), "B").dump()}, {"encryptImages", false}}, 30s).error,
              "That card id is not allowed.");
    EXPECT_EQ(text_of(lib.page->invoke("vode_load", {{"id", "v"}}, 30s)), mine);
    EXPECT_EQ(lib.blob_names(), files);
}

// A save that answers a failure leaves the card, its snapshots and the blobs folder as they were.
TEST(HardeningE2e, CardSaveIntoAMissingFolderChangesNothing) {
    Opened lib;
    auto& page = *lib.page;
    ok(page.invoke("card_save", {{"cardJson", card("k1", "First").dump()}, {"encryptImages", false}}, 30s));
    const Json before = ok(page.invoke("card_load", {{"id", "k1"}}, 30s));
    const auto snapshots = ok(page.invoke("snapshot_list", {{"cardId", "k1"}}, 30s)).size();
    const auto files = lib.blob_names();

    for (const char* id : {"k1", "k2"}) {
        const auto r = page.invoke("card_save", {{"cardJson", card(id, "Second").dump()}, {"encryptImages", false}, {"folderId", "no-such-folder"}}, 30s);
        EXPECT_EQ(r.error, "FOREIGN KEY constraint failed") << id;
    }
    EXPECT_EQ(ok(page.invoke("card_load", {{"id", "k1"}}, 30s)), before);
    EXPECT_EQ(ok(page.invoke("snapshot_list", {{"cardId", "k1"}}, 30s)).size(), snapshots);
    EXPECT_EQ(ok(page.invoke("card_list", Json::object(), 30s)).size(), 1u);
    EXPECT_EQ(lib.blob_names(), files);  // no orphan blob for the new id
}

// A FIFO blocked the main strand until something wrote to it; /dev/zero was read until memory
// ran out. Both now answer at once, as a file that is not there would.
TEST(HardeningE2e, PageNamedFifoOrDeviceAnswersAtOnce) {
    Home home;
    ovik::test::Running app{home.dir};
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string fifo = (home.dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        const Json status = ok(page->invoke("vault_status", {{"accountPath", path}, {"keychainAccount", "e2e-none"}}));
        EXPECT_EQ(status["has_account"], false) << path;
        EXPECT_EQ(page->invoke("account_set_username", {{"accountPath", path}, {"username", "u"}}).error, "no account file") << path;
        EXPECT_EQ(page->invoke("data_dir_get", {{"pointerPath", path}}).error, "not a data folder pointer file") << path;
        EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), false);
    }
    const std::string pointer = (home.dir / "data" / "vode.qel.desktop" / "ovik-data-dir.txt").string();
    std::filesystem::create_directories(home.dir / "data" / "vode.qel.desktop");
    ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0);
    EXPECT_EQ(ok(page->invoke("data_dir_get", {{"pointerPath", pointer}})), "");
}

// Every command that takes a path to the user's files reaches only what a dialog granted, and
// a relative path, which would resolve against the program's working folder, makes nothing.
TEST(HardeningE2e, PagePathsGoThroughTheGrants) {
    Opened o;
    const fs::path other = o.home.dir / "other-program";
    fs::create_directories(other);
    const std::string settings = (other / "config.json").string();
    std::ofstream(settings) << R"({"cards":[],"settings":{"apiKey":"SECRET"}})";
    const std::string refusal = "Choose that file or folder in a file dialog first.";
    const Json backup_args = {{"filename", "b.zcbak"}, {"settings", Json::object()}, {"extraImages", Json::object()},
                              {"created", "2026-01-01T00:00:00.000Z"}, {"skipped", Json::array()}};
    const auto with = [](Json args, const Json& more) {
        args.update(more);
        return args;
    };
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"vault_add", {{"name", "V"}, {"root", (other / "vault").string()}}, refusal},
        {"vault_add", {{"name", "V"}, {"root", "c1"}}, refusal},
        {"backup_export", with(backup_args, {{"dir", other.string()}}), refusal},
        {"backup_export", with(backup_args, {{"dest", (other / "b.zcbak").string()}}), refusal},
        {"backup_export", with(backup_args, {{"dir", "http://127.0.0.1:9"}}), refusal},
        {"backup_peek", {{"path", settings}}, refusal},
        {"backup_restore", {{"path", settings}}, refusal},
        {"scan_card_files", {{"dir", other.string()}}, refusal},
        {"card_dir_stat", {{"dir", other.string()}}, refusal},
        {"st_scan_folder", {{"dir", other.string()}}, refusal},
        {"read_file_b64", {{"path", "config.json"}}, refusal},
        {"db_init", {{"dbPath", "http://127.0.0.1:9/ovik.db"}, {"legacyPath", nullptr}}, "not an absolute path"},
        {"data_dir_set", {{"pointerPath", settings}, {"dir", "/x"}}, "not a data folder pointer file"},
        {"data_dir_get", {{"pointerPath", settings}}, "not a data folder pointer file"},
        {"claim_data_root", {{"root", (other / "lib").string()}, {"accountId", "default"}}, refusal},
        {"claim_data_root", {{"root", other.string()}, {"accountId", "default"}}, refusal},
        {"release_data_root", {{"root", other.string()}, {"accountId", "default"}}, refusal},
        {"db_init", {{"dbPath", (other / "ovik.db").string()}, {"legacyPath", nullptr}}, "not a library database"},
        {"db_init", {{"dbPath", o.root + "/config.json"}, {"legacyPath", nullptr}}, "not a library database"},
        {"db_init", {{"dbPath", o.root + "/ovik.db"}, {"legacyPath", settings}}, "not a library database"},
        {"migrate_data_root", {{"oldRoot", o.root}, {"newRoot", (other / "moved").string()}}, refusal},
        {"migrate_data_root", {{"oldRoot", other.string()}, {"newRoot", o.root + "-2"}}, refusal},
        {"data_dir_migrate", {{"oldDb", o.root + "/ovik.db"}, {"newDb", (other / "m" / "ovik.db").string()},
                              {"oldBlobs", o.root + "/blobs"}, {"newBlobs", (other / "m" / "blobs").string()},
                              {"oldImages", o.root + "/images"}, {"newImages", (other / "m" / "images").string()}}, refusal},
    };
    for (const auto& c : cases) EXPECT_EQ(o.page->invoke(c.command, c.args, 30s).error, c.error) << c.command << " " << c.args;
    EXPECT_EQ(std::distance(fs::directory_iterator(other), {}), 1);  // only the file put there
    EXPECT_FALSE(fs::exists("c1"));
    EXPECT_FALSE(fs::exists("http:"));
    EXPECT_EQ(ok(o.page->invoke("vaults_list"))["list"].size(), 0u);
}

// New libraries go below qel-vode in the desktop's own Documents folder, whatever its name.
TEST(HardeningE2e, TheDefaultLibrariesFolderIsTheDesktopsDocumentsFolder) {
    Home home;
    fs::create_directories(home.dir / "config");
    std::ofstream(home.dir / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    ovik::test::Running app{home.dir};
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string library = (home.dir / "Dokumente" / "qel-vode" / "ann").string();
    ok(page->invoke("claim_data_root", {{"root", library}, {"accountId", "default"}}));
    EXPECT_TRUE(fs::exists(library + "/.qelchat-vault"));
    const std::string other = (home.dir / "Dokumente" / "ann").string();
    EXPECT_EQ(page->invoke("claim_data_root", {{"root", other}, {"accountId", "default"}}).error,
              "Choose that file or folder in a file dialog first.");
    EXPECT_FALSE(fs::exists(other));
}

// A browser's JSON.stringify writes a lone surrogate as "\ud800"; the page's promise must settle.
TEST(HardeningE2e, UndecodableInvokesAreRejectedWithTheReadersText) {
    Home home;
    ovik::test::Running app{home.dir};
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const struct {
        int id;
        std::string text;
        std::string fault;
    } cases[] = {
        {41, R"({"t":"invoke","id":41,"cmd":"vault_is_unlocked","args":{"s":"abc\ud800"}})", "surrogate U+D800..U+DBFF"},
        {42, R"({"t":"invoke","id":42,"cmd":"vault_is_unlocked","args":{"n":1e400}})", "number overflow parsing '1e400'"},
        {43, R"({"t":"invoke","cmd":"vault_is_unlocked","args":{"s":["\ud800",{"x":"}"}]},"id":43})", "surrogate"},
    };
    // No readable id: dropped, and the connection keeps serving.
    page->send_text(R"({"t":"invoke","cmd":"vault_is_unlocked","args":"\ud800"})");
    for (const auto& c : cases) {
        page->send_text(c.text);
        const auto r = page->wait_reply(c.id);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_NE(r.error.find(c.fault), std::string::npos) << r.error;
    }
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), false);
}

// Against DNS rebinding the Host must be the bridge's own address; an upgrade from a page of
// another origin is refused even with the token; QEL_BRIDGE_ORIGINS names more.
TEST(HardeningE2e, BridgeChecksHostAndOrigin) {
    Home home;
    ovik::test::Running app{home.dir, {"QEL_BRIDGE_ORIGINS=https://pages.example, http://other.example:8080"}};
    const std::string port = std::to_string(app.port);
    const std::string bearer = "Bearer " + app.token;

    // curl, as an outside client, on the picture route.
    const struct {
        std::string host;
        bool allowed;
    } hosts[] = {{"127.0.0.1:" + port, true}, {"localhost:" + port, true},  {"LocalHost:" + port, true},
                 {"evil.example:" + port, false}, {"127.0.0.1", false},     {"127.0.0.1:1", false},
                 {"127.0.0.1.evil.example:" + port, false}};
    for (const auto& h : hosts) {
        const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + h.host + "' -H '" + bearer +
                                "' http://127.0.0.1:" + port + "/ovik-img/none";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char code[8] = {};
        const std::size_t n = std::fread(code, 1, sizeof code - 1, p);
        ::pclose(p);
        EXPECT_EQ(std::string(code, n) == "403", !h.allowed) << h.host << " answered " << code;
    }

    const struct {
        std::optional<std::string> origin;
        int status;
    } origins[] = {{std::nullopt, 101},
                   {"null", 101},
                   {"http://127.0.0.1:5173", 101},
                   {"http://localhost", 101},
                   {"https://pages.example", 101},
                   {"http://other.example:8080", 101},
                   {"https://evil.example", 403},
                   {"http://127.0.0.1.evil.example", 403},
                   {"https://127.0.0.1:5173", 403},
                   {"http://other.example", 403}};
    for (const auto& o : origins) {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}};
        if (o.origin) headers.emplace_back("Origin", *o.origin);
        EXPECT_EQ(bridge_status(app.port, "/ipc?window=main", headers, true), o.status) << o.origin.value_or("(none)");
    }
    // The token stays required from an allowed origin.
    EXPECT_EQ(bridge_status(app.port, "/ipc?window=main", {{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, true), 401);
}

// A second start in the same home hands its launch to the first, exits with status 0 and
// leaves the first one's bridge file.
TEST(HardeningE2e, SecondStartInTheSameHomeExitsTouchingNothing) {
    Home home;
    ovik::test::Running first{home.dir};
    const fs::path bridge_file = home.dir / "data" / "vode.qel.desktop" / "bridge.json";
    const std::string before = ovik::test::read_file(bridge_file);

    ovik::test::Child second(OVIK_BINARY, ovik::test::child_env(home.dir));
    const auto status = second.wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(ovik::test::read_file(bridge_file), before);

    auto page = BridgeClient::ipc(first.port, first.token, "main");
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), false);
}

// Card and chat ids are file names: the library is private, like the data folder.
TEST(HardeningE2e, TheLibraryIsPrivate) {
    Opened lib;
    ok(lib.page->invoke("card_save", {{"cardJson", card("p1", "Ann").dump()}, {"encryptImages", false}}, 30s));
    ok(lib.page->invoke("vode_save", {{"vodeJson", Json{{"id", "pv"}, {"card_id", "p1"}}.dump()}}, 30s));
    auto mode = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    for (const char* f : {"", "/blobs", "/images"}) EXPECT_EQ(mode(lib.root + f), 0700u) << f;
    for (const char* f : {"/ovik.db", "/blobs/p1.blob", "/blobs/vode_pv.blob"}) EXPECT_EQ(mode(lib.root + f), 0600u) << f;
}
