// The full backup's export and restore on a generated vault, against outside tools doing the same
// work on the same bytes in the same run, cache warm:
// - export vs `zip -q -r -X -D -6 -n .img` of the archive's own plaintext entries (goal <= 1.3);
// - the export's pictures stage vs `zip -q -r -X -D -0` of the same pictures (goal <= 1.3);
// - restore into an empty vault vs `unzip -q` of the archive plus one syncfs (goal <= 1.5);
// - `tar cf - | wc -c` of the vault's sealed files printed as the read floor, and the peak
//   resident size of the export and of the restore.
// The vault is an eighth of a 1 GB library (200 sealed 500 KB pictures, 500 chats of 50 KB), so
// the run fits a shared disk; every folder it makes is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/restore_support.hpp"
#include "core/random.hpp"
#include "media/image_store.hpp"
#include "support/peak_rss.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ovik;

namespace {

constexpr int kPictures = 200;
constexpr std::size_t kPictureBytes = 500 * 1024;
constexpr int kChats = 500;
constexpr std::size_t kChatBytes = 50 * 1024;
constexpr int kRounds = 3;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "backup bench: %s failed\n", cmd.c_str());
        std::exit(1);
    }
}

double timed(const std::string& cmd) {
    const auto start = Clock::now();
    run(cmd);
    return ms_since(start);
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Chat text that compresses about as prose does.
std::string chat_text(std::size_t bytes) {
    static const char* words[] = {"the", "lantern", "over", "quiet", "harbour", "she", "said", "never", "again", "and",
                                  "a", "storm", "rolled", "in", "from", "north", "while", "we", "waited", "there"};
    std::string out;
    std::uint8_t pick[256];
    while (out.size() < bytes) {
        core::random_bytes(std::span(pick));
        for (std::uint8_t p : pick) {
            out += words[p % std::size(words)];
            out += ' ';
        }
    }
    out.resize(bytes);
    return out;
}

void fill(test::RestoreAccount& a) {
    auto conn = a.db.lock();
    db::Transaction tx(*conn);
    test::add_card(*conn, a.v.vault, a.main(), "card-1", "Card");
    std::vector<std::uint8_t> picture(kPictureBytes);
    for (int i = 0; i < kChats; ++i) {
        nlohmann::json message = {{"role", "user"}, {"content", chat_text(kChatBytes)}};
        if (i < kPictures) {
            const std::string key = "pic-" + std::to_string(i);
            core::random_bytes(std::span(picture));
            const auto sealed = vault::seal_with_vault_key(a.v.vault, picture);
            const std::string path = media::image_key_dir(a.images, key) + "/" + media::image_file_stem(key) + ".img";
            test::put_bytes(path, std::string(sealed.begin(), sealed.end()));
            message["images"] = {{{"key", key}, {"mime", "image/png"}}};
        }
        test::add_chat(*conn, a.v.vault, a.main(), "chat-" + std::to_string(i), "card-1", {{"messages", {message}}});
    }
    tx.commit();
}

}  // namespace

int main() {
    test::RestoreAccount a;
    fill(a);
    const test::TempFolder work;
    const std::string plain = work / "plain", floor_zip = work / "floor.zip";
    run("sync");
    const double read_ms = timed("tar cf - -C '" + a.main() + "' blobs images | wc -c >/dev/null");

    std::vector<double> export_ms, pictures_ms, zip_ms, zip0_ms, restore_ms, unzip_ms;
    long export_peak = 0, restore_peak = 0;
    std::uint64_t archive_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The export, with the time its pictures stage took from the progress events.
        fs::remove_all(a.out.path());
        fs::create_directories(a.out.path());
        Clock::time_point pictures_start{}, pictures_end{};
        a.sink.on_emit = [&](const std::string&, const nlohmann::json& p) {
            if (!p.contains("stage")) return;
            if (p["stage"] == "images" && pictures_start == Clock::time_point{}) pictures_start = Clock::now();
            if (p["stage"] != "images" && pictures_start != Clock::time_point{} && pictures_end == Clock::time_point{})
                pictures_end = Clock::now();
        };
        test::reset_peak_rss();
        const auto start = Clock::now();
        const auto exported = backup::backup_export(a.states(), a.to_dir());
        export_ms.push_back(ms_since(start));
        if (pictures_end == Clock::time_point{}) pictures_end = Clock::now();
        pictures_ms.push_back(std::chrono::duration<double, std::milli>(pictures_end - pictures_start).count());
        export_peak = std::max(export_peak, test::peak_rss_kib());
        a.sink.on_emit = nullptr;
        archive_bytes = exported.size;
        if (!exported.skipped.empty()) {
            std::fprintf(stderr, "backup bench: the export skipped %s\n", exported.skipped.front().c_str());
            return 1;
        }

        // The restore's floor, which also lays out the plaintext entries the export's floors zip.
        fs::remove_all(plain);
        fs::create_directories(plain);
        unzip_ms.push_back(timed("unzip -q '" + exported.path + "' -d '" + plain + "' && sync -f '" + plain + "'"));
        fs::remove(floor_zip);
        zip_ms.push_back(timed("cd '" + plain + "' && zip -q -r -X -D -6 -n .img '" + floor_zip + "' . && sync -f '" +
                               floor_zip + "'"));
        fs::remove(floor_zip);
        // The pictures stage ends before the export's one flush, so its floor has none either.
        zip0_ms.push_back(timed("cd '" + plain + "' && zip -q -r -X -D -0 '" + floor_zip + "' images"));
        fs::remove(floor_zip);

        // The restore into an empty vault, removed once measured.
        {
            test::RestoreAccount target;
            test::reset_peak_rss();
            const auto restore_start = Clock::now();
            const auto restored = target.restore(exported.path);
            restore_ms.push_back(ms_since(restore_start));
            restore_peak = std::max(restore_peak, test::peak_rss_kib());
            if (restored.chats != kChats || restored.images != kPictures) {
                std::fprintf(stderr, "backup bench: restored %llu chats and %llu pictures\n",
                             static_cast<unsigned long long>(restored.chats), static_cast<unsigned long long>(restored.images));
                return 1;
            }
        }
    }
    fs::remove_all(plain);
    fs::remove_all(a.out.path());

    const double e = median(export_ms), z = median(zip_ms), p = median(pictures_ms), z0 = median(zip0_ms),
                 r = median(restore_ms), u = median(unzip_ms);
    std::printf("vault: %d sealed pictures of %zu KB, %d chats of %zu KB; archive %.0f MB; medians of %d rounds\n", kPictures,
                kPictureBytes / 1024, kChats, kChatBytes / 1024, archive_bytes / 1e6, kRounds);
    std::printf("export %.0f ms, zip -6 floor %.0f ms, ratio %.2f (goal <= 1.3)\n", e, z, e / z);
    std::printf("pictures %.0f ms, zip -0 floor %.0f ms, ratio %.2f (goal <= 1.3)\n", p, z0, p / z0);
    std::printf("restore %.0f ms, unzip + syncfs floor %.0f ms, ratio %.2f (goal <= 1.5)\n", r, u, r / u);
    std::printf("read floor (tar of the sealed files) %.0f ms\n", read_ms);
    std::printf("peak resident: export %.0f MB, restore %.0f MB\n", export_peak / 1024.0, restore_peak / 1024.0);
}
