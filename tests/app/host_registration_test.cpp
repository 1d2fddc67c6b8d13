// The host manifests: their exact texts, one copy where each browser looks, and no write
// when nothing changed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/host_registration.hpp"
#include "app/native_host.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

namespace {

// The result of `stat` is not checked: for a missing path the zeroed struct gives 0, which cannot
// equal the stamp the test expects.
std::int64_t mtime_ns(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The cast comes first so that the multiplication is done in 64 bits whatever the width of
    // `time_t`.
    return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(HostRegistration, ManifestTexts) {
    const auto& s = app::built_in_senders();
    // With `false` the manifest lists the Chromium origin under `allowed_origins`. The path is
    // escaped as JSON, so each single backslash in it becomes two in the file.
    EXPECT_EQ(app::host_manifest_json("C:\\Qel\\qel.exe", false),
              "{\n  \"allowed_origins\": [\n    \"" + s.chromium_origin +
                  "\"\n  ],\n  \"description\": \"Sends character cards to Qel Vevu\",\n  \"name\": \"vode.qel.import\",\n"
                  "  \"path\": \"C:\\\\Qel\\\\qel.exe\",\n  \"type\": \"stdio\"\n}");
    // With `true` the key is `allowed_extensions` and holds the Firefox id; the other fields keep
    // the same form.
    EXPECT_EQ(app::host_manifest_json("/opt/qel/qel-vevu", true),
              "{\n  \"allowed_extensions\": [\n    \"" + s.firefox_id +
                  "\"\n  ],\n  \"description\": \"Sends character cards to Qel Vevu\",\n  \"name\": \"vode.qel.import\",\n"
                  "  \"path\": \"/opt/qel/qel-vevu\",\n  \"type\": \"stdio\"\n}");
}

TEST(HostRegistration, WritesEveryCopyOnceAndFollowsTheExecutable) {
    test::TempFolder tmp;
    // XDG_CONFIG_HOME is unset so that the copies land under the scratch HOME's .config, where the
    // list below looks for them, and not in a folder set by whoever runs the tests.
    test::ScopedEnvVar a("LOCALAPPDATA", tmp / "local"), h("HOME", tmp / "home"), c("XDG_CONFIG_HOME", std::nullopt);
    app::register_native_hosts("/opt/qel/qel-vevu");
    const std::string chromium = tmp / "local/vode.qel.desktop/native-messaging/vode.qel.import.chromium.json";
    const std::string firefox = tmp / "local/vode.qel.desktop/native-messaging/vode.qel.import.firefox.json";
    EXPECT_EQ(test::read_file(chromium), app::host_manifest_json("/opt/qel/qel-vevu", false));
    EXPECT_EQ(test::read_file(firefox), app::host_manifest_json("/opt/qel/qel-vevu", true));
    // Each browser's copy is paired with the manifest it must equal: the three Chromium-based
    // browsers share one text and Firefox has its own.
    const std::vector<std::pair<std::string, std::string>> copies = {
        {tmp / "home/.config/google-chrome/NativeMessagingHosts/vode.qel.import.json", chromium},
        {tmp / "home/.config/chromium/NativeMessagingHosts/vode.qel.import.json", chromium},
        {tmp / "home/.config/microsoft-edge/NativeMessagingHosts/vode.qel.import.json", chromium},
        {tmp / "home/.mozilla/native-messaging-hosts/vode.qel.import.json", firefox}};
    for (const auto& [copy, manifest] : copies) EXPECT_EQ(test::read_file(copy), test::read_file(manifest)) << copy;

    // Unchanged: nothing is written.
    struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    // Backdating makes a rewrite visible however quickly it follows: 1,000,000 seconds is
    // 1,000,000,000,000,000 ns, the value compared below, and any write would move the time to the
    // present.
    for (const auto& [copy, _] : copies) ::utimensat(AT_FDCWD, copy.c_str(), old, 0);
    ::utimensat(AT_FDCWD, chromium.c_str(), old, 0);
    app::register_native_hosts("/opt/qel/qel-vevu");
    for (const auto& [copy, _] : copies) EXPECT_EQ(mtime_ns(copy), 1'000'000'000'000'000) << copy;
    EXPECT_EQ(mtime_ns(chromium), 1'000'000'000'000'000);

    // The executable moved: every file follows it.
    app::register_native_hosts("/opt/qel2/qel-vevu");
    // The new path is not part of the old one, so finding it proves that the copy was rewritten.
    for (const auto& [copy, _] : copies) EXPECT_NE(test::read_file(copy).find("/opt/qel2/qel-vevu"), std::string::npos) << copy;
}

// With all three variables unset there is nothing to derive a data folder from, and the call must
// fail with this message instead of falling back to some other place.
TEST(HostRegistration, NoDataFolderWritesNothing) {
    test::ScopedEnvVar a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
    EXPECT_EQ(test::error_of([] { app::register_native_hosts("/x"); }), "no local data dir");
}
