// Lore and files through the bridge: a worldbook round trip, and exports and reads that reach
// the disk only where the user chose in a dialog answered on /platform.
#include <gtest/gtest.h>

#include <zip.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

TEST(LoreFilesE2e, WorldbookRoundTripAndGrantedExportsAndReads) {
    const std::filesystem::path home = ovik::test::make_temp_dir();
    // Declared before the program, so it is destroyed after it: the folder is removed only once
    // app has gone.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    // Points the default export folder into the temporary home, so the test doesn't write to the
    // user's own downloads.
    ovik::test::Running app{home, {"XDG_DOWNLOAD_DIR=" + (home / "dl").string()}};
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    // The vault, the data root and the database are set up in this order before the first
    // worldbook command. The process id in the keychain name keeps runs at the same time apart.
    ok(page->invoke("vault_init", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                   {"keychainAccount", "e2e-lore-" + std::to_string(::getpid())},
                                   {"username", "keeper"},
                                   {"password", "a long enough password"},
                                   {"remember", false}}, 60s));
    ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
    ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));

    const std::string book = R"({"id":"wb-1","name":"Atlas","entries":[{"k":1},{"k":2}]})";
    const Json meta = ok(page->invoke("worldbook_save", {{"worldbookJson", book}}, 30s));
    // The count comes from the entries array, which holds two objects.
    EXPECT_EQ(meta["entry_count"], 2);
    EXPECT_EQ(ok(page->invoke("worldbook_list")), Json::array({meta}));
    // Compared with the saved string itself, so the text must return unchanged, key order
    // included.
    EXPECT_EQ(ok(page->invoke("worldbook_load", {{"id", "wb-1"}}, 30s)), book);
    EXPECT_EQ(page->invoke("worldbook_load", {{"id", "nope"}}, 30s).error, "Query returned no rows");
    EXPECT_TRUE(ok(page->invoke("worldbook_delete", {{"id", "wb-1"}})).is_null());
    EXPECT_TRUE(ok(page->invoke("worldbook_list")).empty());

    // The default export folder takes exports, created when missing, but reads nothing.
    const std::string dl = (home / "dl").string();
    // Nothing in the test has made the dl folder, so this export also covers its creation. The
    // reply is the full path of the file written.
    EXPECT_EQ(ok(page->invoke("save_export", {{"dir", dl}, {"filename", "notes.txt"}, {"content", "hi"}}, 30s)),
              dl + "/notes.txt");
    const std::string refusal = "Choose that file or folder in a file dialog first.";
    // Even a file the program has just written there stays unreadable: leave to export into a
    // folder doesn't include leave to read from it.
    EXPECT_EQ(page->invoke("read_file_b64", {{"path", dl + "/notes.txt"}}).error, refusal);
    // The file really exists, so the refusal below can't be put down to a missing path.
    const std::string secret = (home / "secret.txt").string();
    std::ofstream(secret) << "s";
    EXPECT_EQ(page->invoke("read_file_bytes", {{"path", secret}}, 30s).error, refusal);
    // home is the parent of the export folder; permission for dl doesn't reach upwards.
    EXPECT_EQ(page->invoke("save_export", {{"dir", home.string()}, {"filename", "x"}, {"content", "x"}}, 30s).error, refusal);

    auto desktop = BridgeClient::platform(app.port, app.token);
    // The ping confirms that this second connection answers before a dialog depends on it.
    ASSERT_TRUE(desktop->ping());
    const std::string picked = (home / "picked").string();
    std::filesystem::create_directories(picked);
    EXPECT_EQ(ovik::test::choose_in_dialog(*page, *desktop, "folder", {picked}), Json({picked}));
    // The slash in the file name becomes an underscore, so "a/b.bin" is written as a_b.bin
    // directly in the picked folder instead of in a subfolder a.
    const Json written = ok(page->invoke("save_export_bytes",
                                         {{"dir", picked}, {"filename", "a/b.bin"},
                                          {"dataB64", ovik::core::base64_encode(ovik::core::as_bytes(std::string("bytes")))}},
                                         30s));
    EXPECT_EQ(written, picked + "/a_b.bin");
    const auto raw = page->invoke("read_file_bytes", {{"path", picked + "/a_b.bin"}}, 30s);
    // This command replies with raw bytes, not JSON; the check also guards the dereferences on the
    // next line.
    ASSERT_TRUE(raw.bytes.has_value()) << raw.error;
    EXPECT_EQ(std::string(raw.bytes->begin(), raw.bytes->end()), "bytes");
    // The grant is the folder's, and this run's open dialog adds a single file.
    EXPECT_EQ(page->invoke("read_file_b64", {{"path", secret}}).error, refusal);
    // The same path was refused one step earlier, so the choice in the dialog is what makes the
    // read below work.
    EXPECT_EQ(ovik::test::choose_in_dialog(*page, *desktop, "open", {secret}), Json({secret}));
    EXPECT_EQ(ok(page->invoke("read_file_b64", {{"path", secret}})), ovik::core::base64_encode(ovik::core::as_bytes(std::string("s"))));
    // A document's text, from an archive built here.
    const std::string docx = (home / "a.docx").string();
    {
        int err = 0;
        zip_t* z = zip_open(docx.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        // libzip doesn't copy this buffer and reads it only in zip_close, so it has to stay alive
        // until then. The last argument of zip_source_buffer, 0, leaves the memory with its owner.
        static const std::string xml = "<w:document><w:p>Hello</w:p><w:p>Docs &amp; more</w:p></w:document>";
        zip_file_add(z, "word/document.xml", zip_source_buffer(z, xml.data(), xml.size(), 0), 0);
        zip_close(z);
    }
    // Read only after the block above, because zip_close is what writes the archive to disk.
    std::ifstream in(docx, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Each w:p becomes a line, with a newline between the two but none at the end, and &amp; is
    // decoded to a plain ampersand.
    EXPECT_EQ(ok(page->invoke("file_extract_text",
                              {{"name", "a.docx"}, {"bytesB64", ovik::core::base64_encode(ovik::core::as_bytes(bytes))}}, 30s)),
              "Hello\nDocs & more");
    // The grants setting belongs to the back end.
    EXPECT_EQ(page->invoke("settings_get", {{"key", "file_grants"}}, 30s).error, "the file_grants setting is not readable here");
}
