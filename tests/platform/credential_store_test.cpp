/*
 * Runs one shared sequence of stores, replacements and removals against the file store and the
 * Secret Service store, then checks what is particular to each. The file tests work in a temporary
 * folder and damage or swap what the store wrote there, to see which reads must fail. The bus
 * tests point DBUS_SESSION_BUS_ADDRESS at a path of their own before they create the runtime and
 * the store. A process that already holds a session-bus connection can defeat that change, so
 * those tests skip when the result shows it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/random.hpp"
#include "platform/credential_store_select.hpp"
#include "platform/file_credential_store.hpp"
#include "platform/paths.hpp"
#include "platform/secret_service_store.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

namespace {

// The behaviour every store shares.
void exercise(platform::CredentialStore& store, const std::string& service) {
    // The service must hold nothing when this starts, or the first check fails. Both accounts are
    // removed by the end, so a store that outlives the test is left without them.
    EXPECT_FALSE(store.get(service, "a"));
    store.set(service, "a", "secret-1");
    store.set(service, "b", "secret-2");
    EXPECT_EQ(store.get(service, "a"), "secret-1");
    store.set(service, "a", "secret-3");  // replaces
    EXPECT_EQ(store.get(service, "a"), "secret-3");
    // The service must match as a whole: a longer name that begins with the stored one finds
    // nothing.
    EXPECT_FALSE(store.get(service + ".other", "a"));
    EXPECT_TRUE(store.remove(service, "a"));
    // Removing an absent entry returns false and does not throw. Account "b" under the same
    // service has to survive the removal of "a".
    EXPECT_FALSE(store.remove(service, "a"));
    EXPECT_FALSE(store.get(service, "a"));
    EXPECT_EQ(store.get(service, "b"), "secret-2");
    EXPECT_TRUE(store.remove(service, "b"));
}

TEST(FileCredentialStore, StoresReplacesAndRemoves) {
    test::TempDir dir;
    // Neither "nested" nor "creds" exists yet, so the store has to create the missing parent too.
    platform::FileCredentialStore store(dir / "nested/creds");
    exercise(store, "svc");
}

TEST(FileCredentialStore, FilesArePrivateAndHoldNoSecretInTheClear) {
    test::TempDir dir;
    const std::string folder = dir / "creds";
    // The folder exists beforehand with mode 0755, so the 0700 expected below shows that the store
    // tightens a folder it finds, not just one it creates.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    platform::FileCredentialStore store(folder);
    store.set("svc", "acct", "very-secret-text");
    EXPECT_EQ(test::mode_of(folder), 0700u);  // narrowed
    const std::string entries = folder + "/" + platform::FileCredentialStore::kEntriesName;
    EXPECT_EQ(test::mode_of(entries), 0600u);
    EXPECT_EQ(test::mode_of(folder + "/" + platform::FileCredentialStore::kKeyName), 0600u);
    EXPECT_EQ(test::read_file(entries).find("very-secret"), std::string::npos);
    // A second store on the same folder (the next start) reads it back.
    EXPECT_EQ(platform::FileCredentialStore(folder).get("svc", "acct"), "very-secret-text");
}

TEST(FileCredentialStore, AnEntryMovedUnderAnotherNameDoesNotOpen) {
    test::TempDir dir;
    platform::FileCredentialStore store(dir.path());
    store.set("svc", "victim", "s1");
    store.set("svc", "other", "s2");
    const std::string entries = dir / platform::FileCredentialStore::kEntriesName;
    auto doc = nlohmann::json::parse(test::read_file(entries));
    // Only the sealed values trade places; the names stay. The entry for "victim" now carries what
    // was sealed for "other", and get must throw instead of returning "s2".
    std::swap(doc["entries"][0]["sealed"], doc["entries"][1]["sealed"]);
    test::put_file(entries, doc.dump());
    EXPECT_THROW(store.get("svc", "victim"), Error);
}

TEST(FileCredentialStore, DamagedFilesFailReadsAndAreReplacedByWrites) {
    test::TempDir dir;
    platform::FileCredentialStore store(dir.path());
    store.set("svc", "a", "s");
    test::put_file(dir / platform::FileCredentialStore::kEntriesName, "{damaged");
    EXPECT_THROW(store.get("svc", "a"), Error);
    // With unreadable entries, remove reports that nothing was removed, where get throws. The set
    // that follows starts the file anew.
    EXPECT_FALSE(store.remove("svc", "a"));
    store.set("svc", "a", "t");
    EXPECT_EQ(store.get("svc", "a"), "t");
    // The entries file is intact here; a key file of the wrong size alone must make the read fail.
    test::put_file(dir / platform::FileCredentialStore::kKeyName, "short");
    EXPECT_THROW(store.get("svc", "a"), Error);
}

TEST(SecretServiceStore, StoresReplacesAndRemoves) {
    core::Runtime runtime;
    platform::SecretServiceStore store(runtime);
    const auto probe = store.probe();
    // GTEST_SKIP returns from the function it stands in, so these checks belong in the test body
    // and not in a helper.
    if (!probe.answers || !probe.has_default) GTEST_SKIP() << "no Secret Service on the session bus: " << probe.reason;
    if (probe.locked) GTEST_SKIP() << "the Secret Service's default collection is locked";
    // The random suffix gives each run a service name of its own in what may be the user's real
    // keyring, which meets the need of exercise for an empty service.
    exercise(store, "vode.qel.test." + core::random_token(9));
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may not stay
        // valid after the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the string literals used
    // here do.
    const char* name_;
    // Empty when the variable was not set at all, which the destructor restores with unsetenv. A
    // variable set to "" is put back as "".
    std::optional<std::string> old_;
};

TEST(CredentialStoreSelect, FallsBackToTheFileStoreWhenNoSecretServiceAnswers) {
    if (std::getenv("LOCALAPPDATA") != nullptr) GTEST_SKIP() << "LOCALAPPDATA overrides the data folder";
    test::TempDir dir;
    // The / binds before the +, so this names a socket path inside the temporary folder where
    // nothing listens. Both variables are declared before the runtime and are therefore restored
    // after it is gone.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus");
    ScopedEnv data("XDG_DATA_HOME", dir.path());
    core::Runtime runtime;
    platform::SelectedCredentialStore selected(runtime);
    auto store = selected.current();
    auto* file = dynamic_cast<platform::FileCredentialStore*>(store.get());
    if (file == nullptr) GTEST_SKIP() << "this process already holds a session-bus connection";
    EXPECT_EQ(file->folder(), platform::app_data_dir());
    store->set("svc", "a", "s");
    EXPECT_EQ(test::mode_of(platform::app_data_dir().string()), 0700u);
}

// A session bus that takes connections (the kernel's backlog does) and never says a word.
class SilentBus {
public:
    explicit SilentBus(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most one byte less than the array is copied, and the zeroed struct supplies the
        // terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~SilentBus() { ::close(fd_); }

private:
    int fd_;
};

TEST(SecretServiceStore, ACallThatGetsNoAnswerInTimeFailsWithTheTimeoutText) {
    test::TempDir dir;
    const std::string path = dir / "silent-bus";
    SilentBus bus(path);
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    core::Runtime runtime;
    platform::SecretServiceStore store(runtime, std::chrono::milliseconds(300));

    // As a synchronous command calls it: on the main strand, a blocking-pool thread.
    std::promise<std::string> failure;
    // The lambda captures locals by reference. That holds because both branches set the promise
    // and the test blocks on its future before going on.
    runtime.post_main([&] {
        try {
            store.get("svc", "a");
            failure.set_value("");
        } catch (const std::exception& e) {
            failure.set_value(e.what());
        }
    });
    const std::string text = failure.get_future().get();
    // An empty text means that get returned normally, so something other than the silent bus
    // answered.
    if (text.empty()) GTEST_SKIP() << "this process already holds a session-bus connection";
    EXPECT_EQ(text, platform::SecretServiceStore::kTimeoutText);
    // These two run directly on the test's thread, so the timeout must work off the main strand as
    // well.
    EXPECT_EQ(test::error_of([&] { store.set("svc", "a", "s"); }), platform::SecretServiceStore::kTimeoutText);
    EXPECT_EQ(test::error_of([&] { store.remove("svc", "a"); }), platform::SecretServiceStore::kTimeoutText);
}

}  // namespace
