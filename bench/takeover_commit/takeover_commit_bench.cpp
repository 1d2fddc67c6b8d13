// A takeover's commit of a synced library of 50,000 files against the same commit of an empty
// library in the same run: the swap is two folder renames, so the size of the libraries must
// not show. Prints "50,000 files X ms, empty Y ms, ratio R (goal <= 1.2)", medians of rounds
// run in turn.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_credential_store.hpp"
#include "sync/takeover/takeover.hpp"
#include "vault/account_file.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ovik;

namespace {

constexpr int kFiles = 50000;
constexpr int kRounds = 7;

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One installation whose login "ann" is about to be taken over; the synced library's content
// (a folder of files, or nothing) is moved into staging before begin.
struct Round {
    fs::path dir;
    sync::TakeoverPlace place{dir / "app", (dir / "app/ovik-accounts.json").string()};

    sync::Journal plan() const {
        const std::string base = (dir / "base").string();
        return {"",
                "x1",
                "z2",
                "ann",
                "ann-aside",
                base,
                base + "/ann",
                base + "/ann-aside",
                base + "/ann joining z2",
                (dir / "app/ovik-account-x1.json").string(),
                (dir / "app/ovik-account-z2.json").string(),
                (dir / "app/ovik-data-dir-x1.txt").string(),
                (dir / "app/ovik-data-dir-z2.txt").string(),
                "dek-z2",
                "",
                ""};
    }

    // The timed commit; `content`, when given, is moved into the synced library first and back
    // out after.
    double commit(const fs::path* content) {
        fs::remove_all(dir);
        fs::create_directories(place.app_data);
        const auto p = plan();
        put(fs::path(p.from) / ".qelchat-vault", "x1");
        put(fs::path(p.from) / "ovik.db", "x");
        vault::AccountFile account;
        account.username = "ann";
        account.salt_b64 = "c2FsdA==";
        account.wrapped_dek_b64 = "d3JhcHBlZA==";
        vault::account_file_write_pretty(p.x_account, account);
        put(p.x_pointer, p.from);
        put(place.registry, R"({"accounts":[{"id":"x1","username":"ann"}],"lastUsedId":"x1"})");
        db::Db db;
        library::VaultHooks hooks;
        sync::DeviceFiles devices;
        account::LobbyJoinState join;
        platform::FileCredentialStore store(dir / "store");
        sync::takeover_begin(place, db, hooks, store, p);
        put(fs::path(p.staging) / ".qelchat-vault", "z2");
        put(fs::path(p.staging) / "ovik.db", "z");
        if (content) fs::rename(*content, fs::path(p.staging) / "cards");
        vault::account_file_write_pretty(p.z_account, account);
        put(p.z_pointer, p.staging);

        const auto start = Clock::now();
        sync::takeover_commit(place, db, hooks, devices, join);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (content) fs::rename(fs::path(p.from) / "cards", *content);
        return ms;
    }
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("takeover-bench-" + std::to_string(::getpid()));
    const fs::path content = root / "content";
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = content / std::to_string(i % 100) / ("card-" + std::to_string(i) + ".json");
        if (i < 100) fs::create_directories(file.parent_path());
        std::ofstream(file) << "{\"id\":" << i << "}";
    }
    Round big{root / "big"};
    Round empty{root / "empty"};
    std::vector<double> big_ms, empty_ms;
    try {
        big.commit(&content);  // warm-up of both
        empty.commit(nullptr);
        for (int i = 0; i < kRounds; ++i) {
            big_ms.push_back(big.commit(&content));
            empty_ms.push_back(empty.commit(nullptr));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "takeover_commit: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    const double b = median(big_ms), e = median(empty_ms);
    std::printf("50,000 files %.2f ms, empty %.2f ms, ratio %.2f (goal <= 1.2)\n", b, e, b / e);
}
