#pragma once
// One whole application in the test process, on its own runtime and a headless shell that
// keeps every event, with its credentials in a file: the page's calls go through its dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "platform/file_credential_store.hpp"
#include "support/recording_responder.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {

struct OneApp {
    std::string name;
    TempDir dir;
    core::Runtime runtime{{.io_threads = 1, .blocking_threads = 2}};
    RecordingShell shell;
    app::App app{shell, runtime};

    explicit OneApp(std::string n) : name(std::move(n)) {
        app.state().credentials.use(std::make_shared<platform::FileCredentialStore>(dir / "credentials"));
    }

    // A call as the page makes it: the answer, or the rejection text in `error`.
    std::shared_ptr<RecordingResponder> invoke(const std::string& cmd, ipc::Json args = ipc::Json::object(),
                                               std::chrono::seconds limit = std::chrono::seconds(5)) {
        auto r = std::make_shared<RecordingResponder>();
        ipc::Invocation inv;
        inv.cmd = cmd;
        inv.payload = std::move(args);
        inv.window.label = "main";
        inv.responder = r;
        EXPECT_TRUE(app.dispatcher().dispatch(std::move(inv))) << cmd;
        r->wait(limit);
        return r;
    }
    // The value, or the rejection text as a failure.
    ipc::Json call(const std::string& cmd, ipc::Json args = ipc::Json::object(), std::chrono::seconds limit = std::chrono::seconds(5)) {
        auto r = invoke(cmd, std::move(args), limit);
        EXPECT_FALSE(r->error) << name << " " << cmd << ": " << r->error.value_or("");
        return r->value.value_or(nullptr);
    }

    void open_library() {
        call("vault_init", {{"accountPath", dir / "ovik-account.json"},
                            {"keychainAccount", name},
                            {"username", name},
                            {"password", "a long enough password"},
                            {"remember", false}});
        // The person chose the library's folder in a dialog; the page claims it, then opens it.
        app.state().grants.granted("folder", {dir / "library"});
        call("claim_data_root", {{"root", dir / "library"}, {"accountId", "default"}});
        call("db_init", {{"dbPath", dir / "library/ovik.db"}, {"legacyPath", nullptr}});
    }
    void save_card(const std::string& id) {
        const ipc::Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", id}}}};
        call("card_save", {{"cardJson", card.dump()}, {"encryptImages", false}});
    }
};

}  // namespace ovik::test
