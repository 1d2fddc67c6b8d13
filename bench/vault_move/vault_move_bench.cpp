// Moving 2,000 cards (each with a 200 KB picture and a chat) to an extra vault on the same
// volume, against the floor of the same work done plainly in the same run: `cp -r` of the same
// files into a fresh folder with one syncfs, plus the same rows copied by INSERT INTO ... SELECT
// between two attached SQLCipher databases. Prints "move X ms, floor Y ms, ratio R (goal <= 2.0)",
// and the same up to the source's clean-up (the target written, confirmed and the source rows
// gone), since the floor deletes nothing while the move then unlinks every moved file.
// On one file system the move gives each file a second name instead of copying its bytes, so a
// second floor does that plainly: `cp -al` of the same files with one syncfs, the same rows, and
// `rm -r` of one set of the names (the files keep their other name, as the target's do).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "db/open.hpp"
#include "library/vaults/vault_manage.hpp"
#include "library/vaults/vault_move.hpp"
#include "library/vaults_startup.hpp"
#include "library/vaults_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ovik;

namespace {

constexpr int kCards = 2000;
constexpr std::size_t kPicture = 200 * 1024;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "vault_move: %s failed\n", cmd.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    test::VaultAccount a;
    const std::string src = a.main();
    std::vector<std::string> ids;
    {
        auto conn = a.db.lock();
        db::Transaction tx(*conn);
        std::string picture(kPicture, '\0');
        for (int i = 0; i < kCards; ++i) {
            const std::string id = "card-" + std::to_string(i);
            test::add_card(*conn, a.v.vault, src, id, "Card " + std::to_string(i));
            core::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(picture.data()), picture.size()));
            test::put_bytes(src + "/images/" + id + ".img", picture);
            test::add_chat(*conn, a.v.vault, src, "chat-" + std::to_string(i), id,
                           {{"messages", {{{"role", "user"}, {"content", "hello " + std::to_string(i)}}}}});
            ids.push_back(id);
        }
        tx.commit();
    }
    const std::string target_id =
        library::vault_add(a.v.vault, a.db, a.registry, "Target", a.folder("target"))["entry"]["id"];
    run("sync");

    // A floor: the files of the vault in `from` put into a fresh folder by `cp` with `how` and
    // flushed, and the same rows copied between databases.
    const auto plain_move = [&](const std::string& from, const std::string& dir, const std::string& how) {
        run("mkdir -p '" + dir + "' && cp " + how + " '" + from + "/blobs' '" + from + "/images' '" + dir + "/' && sync -f '" +
            dir + "'");
        auto floor_db = library::vault_open_folder(dir, std::nullopt, a.v.vault);
        std::string key = db::key_literal(a.v.vault);
        floor_db->prepare("ATTACH DATABASE ?1 AS src KEY ?2").bind_all(from + "/ovik.db", key).run();
        db::Transaction tx(*floor_db);
        floor_db->exec("INSERT INTO main.cards SELECT * FROM src.cards");
        floor_db->exec("INSERT INTO main.chats SELECT * FROM src.chats");
        tx.commit();
    };
    auto start = Clock::now();
    plain_move(src, a.folder("floor"), "-r");
    const double floor_ms = ms_since(start);
    run("sync");


    double cleaned_ms = 0;
    start = Clock::now();
    const auto moved = library::cards_move_to_vault({a.job, a.hooks, a.v.vault, a.db, a.root, a.registry}, ids, target_id,
                                                    [&](std::string_view phase) {
                                                        if (phase == "cleaned") cleaned_ms = ms_since(start);
                                                    });
    const double move_ms = ms_since(start);
    if (moved.cards != kCards || moved.chats != kCards) {
        std::fprintf(stderr, "vault_move: moved %llu cards and %llu chats\n", static_cast<unsigned long long>(moved.cards),
                     static_cast<unsigned long long>(moved.chats));
        return 1;
    }
    // The hard-link floor after the move, from the target (the same files and rows now), so that
    // it leaves the move's own run as it was.
    run("sync");
    const std::string link_dir = a.folder("link-floor");
    start = Clock::now();
    plain_move(a.folder("target"), link_dir, "-al");
    run("rm -r '" + link_dir + "/blobs' '" + link_dir + "/images'");
    const double link_floor_ms = ms_since(start);

    std::printf("move %.0f ms, floor %.0f ms, ratio %.2f (goal <= 2.0)\n", move_ms, floor_ms, move_ms / floor_ms);
    std::printf("up to the source clean-up %.0f ms, ratio %.2f; deleting the %d moved source files %.0f ms\n", cleaned_ms,
                cleaned_ms / floor_ms, 2 * kCards, move_ms - cleaned_ms);
    std::printf("against the plain hard-link move (cp -al, syncfs, the rows, rm of one set of names) %.0f ms: ratio %.2f\n",
                link_floor_ms, move_ms / link_floor_ms);
}
