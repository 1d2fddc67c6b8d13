// Two applications in one process, each with its own runtime and state: nothing of one (its
// vault, its library, its shutdown) reaches the other.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "platform/file_credential_store.hpp"
#include "support/recording_responder.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using ovik::ipc::Json;

namespace {

struct OneApp {
    std::string name;
    test::TempDir dir;
    core::Runtime runtime{{.io_threads = 1, .blocking_threads = 2}};
    test::RecordingShell shell;
    app::App app{shell, runtime};

    explicit OneApp(std::string n) : name(std::move(n)) {
        app.state().credentials.use(std::make_shared<platform::FileCredentialStore>(dir / "credentials"));
    }

    // A call as the page makes it; the value, or the rejection text as a failure.
    Json call(const std::string& cmd, Json args = Json::object()) {
        auto r = std::make_shared<test::RecordingResponder>();
        ipc::Invocation inv;
        inv.cmd = cmd;
        inv.payload = std::move(args);
        inv.window.label = "main";
        inv.responder = r;
        EXPECT_TRUE(app.dispatcher().dispatch(std::move(inv))) << cmd;
        r->wait();
        EXPECT_FALSE(r->error) << name << " " << cmd << ": " << r->error.value_or("");
        return r->value.value_or(nullptr);
    }

    void open_library() {
        call("vault_init", {{"accountPath", dir / "ovik-account.json"},
                            {"keychainAccount", name},
                            {"username", name},
                            {"password", "a long enough password"},
                            {"remember", false}});
        call("db_init", {{"dbPath", dir / "library/ovik.db"}, {"legacyPath", nullptr}});
    }
    void save_card(const std::string& id) {
        const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", id}}}};
        call("card_save", {{"cardJson", card.dump()}, {"encryptImages", false}});
    }
};

TEST(TwoApps, EachKeepsItsOwnVaultLibraryAndRuntime) {
    OneApp a("reader-a"), b("reader-b");
    a.open_library();
    b.open_library();
    a.save_card("card-of-a");
    b.save_card("card-of-b");
    b.save_card("card-of-b-2");
    EXPECT_EQ(a.call("db_card_count"), 1);
    EXPECT_EQ(b.call("db_card_count"), 2);
    EXPECT_EQ(a.call("card_list")[0]["id"], "card-of-a");

    // Locking one vault, and shutting one application down, leaves the other as it was.
    a.call("vault_lock", {{"accountPath", a.dir / "ovik-account.json"}, {"keychainAccount", "reader-a"}, {"forget", false}});
    EXPECT_EQ(a.call("vault_is_unlocked"), false);
    EXPECT_EQ(b.call("vault_is_unlocked"), true);
    a.app.shutdown();
    EXPECT_EQ(b.call("db_card_count"), 2);
    b.save_card("card-of-b-3");
    EXPECT_EQ(b.call("db_card_count"), 3);
}

}  // namespace
