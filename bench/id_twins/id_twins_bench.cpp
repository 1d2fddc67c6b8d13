// The card id check of new ids holding '_' (whose file-name twins are looked for) in a library of
// 50,000 cards, against a plain lookup of each id by its key, in the same run. The check runs
// once per new card of a restore or a sync apply, so it must not grow with the library.
// Prints "card id check: X ms, id lookups: Y ms, ratio Z (goal <= 10)".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/card_blob.hpp"
#include "storage/card_library_fixture.hpp"

namespace {

constexpr int kCards = 50'000;
constexpr int kChecks = 5'000;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

template <class F>
double median_ms(F&& f) {
    std::vector<double> ms;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::string new_id(int i) { return "char_new_" + std::to_string(i); }

}  // namespace

int main() {
    ovik::test::CardLibrary lib;
    auto conn = lib.db.lock();
    {
        ovik::db::Transaction tx(*conn);
        for (int i = 0; i < kCards; ++i)
            conn->cached("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES (?1, 'n', 'x', 1, 1)")
                ->bind_all("char_" + std::to_string(i) + "_v1")
                .run();
        tx.commit();
    }
    const double check = median_ms([&] {
        for (int i = 0; i < kChecks; ++i) ovik::storage::card_id_check(*conn, new_id(i));
    });
    int found = 0;
    const double lookup = median_ms([&] {
        for (int i = 0; i < kChecks; ++i) found += conn->cached("SELECT 1 FROM cards WHERE id=?1")->bind_all(new_id(i)).step();
    });
    if (found) return 1;
    std::printf("card id check of %d new ids with '_' among %d cards: %.1f ms, id lookups: %.1f ms, ratio %.2f (goal <= 10)\n",
                kChecks, kCards, check, lookup, check / lookup);
}
