// koboldcpp_installed as the page calls it: the stored models folder is read sealed, and a
// locked vault fails the command with the settings store's text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "ipc/command_table.hpp"
#include "storage/settings_store.hpp"
#include "support.hpp"

namespace ovik::models {
// Declared by hand, so the signature and namespace must match the definition or the test will not
// link.
void register_commands(ipc::CommandTable& t);
namespace {

// Sets an environment variable for as long as the object lives. `old` stays empty if the variable
// was not set, so the destructor can tell unsetting from restoring an empty value.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, const std::string& v) : name(std::move(n)) {
        // The value is copied before `setenv`, which may invalidate the pointer from `getenv`.
        if (const char* o = std::getenv(name.c_str())) old = o;
        ::setenv(name.c_str(), v.c_str(), 1);
    }
    ~EnvVar() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(InstalledCommand, ReadsTheChosenFolderThroughTheSettings) {
    test::ScratchDir dir;
    // Both variables point into the scratch folder, which keeps the real folders of the machine
    // out of the result.
    const EnvVar data("LOCALAPPDATA", (dir / "local").string());
    const EnvVar home("HOME", (dir / "home").string());
    test::put_file(dir / "chosen/m.gguf");

    db::Db db;
    vault::Vault vault;
    vault::Key key{};
    core::random_bytes(key);
    vault.install(key);
    db.swap(db::Connection::open(":memory:", db::vault_open_flags()));
    db.lock()->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, blob TEXT NOT NULL)");
    // The spaces around the path must be gone from `chosenDir` below.
    storage::settings_write(db, vault, "models_dir", " " + (dir / "chosen").string() + " ");

    ipc::StateRegistry states;
    states.manage(db);
    states.manage(vault);
    ipc::CommandTable t;
    register_commands(t);
    const ipc::CommandEntry* entry = t.find("koboldcpp_installed");
    ASSERT_NE(entry, nullptr);
    // A lambda, because the same call runs twice: once with the key in place and once after it is
    // wiped.
    auto call = [&] {
        const ipc::Payload payload = ipc::Json::object();
        const ipc::Window window{"main"};
        const std::shared_ptr<ipc::ChannelSink> channels;
        return ipc::Json(std::get<ipc::OrderedJson>(entry->run({"koboldcpp_installed", payload, window, states, channels})));
    };

    const ipc::Json j = call();
    EXPECT_EQ(j["chosenDir"], (dir / "chosen").string());
    EXPECT_EQ(j["defaultDir"], (dir / "local/vode.qel.desktop/models").string());
    ASSERT_EQ(j["models"].size(), 1u);
    EXPECT_EQ(j["models"][0]["name"], "m.gguf");
    EXPECT_FALSE(j.contains("lmstudioDir"));

    // The sealed row is still in the database; only the key is gone.
    vault.take_and_wipe();
    EXPECT_EQ(test::failure_of(call), "vault is locked");
}

}  // namespace
}  // namespace ovik::models
