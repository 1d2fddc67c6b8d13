// The sidebar's per-folder card counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/card_folders.hpp"
#include "storage/card_library_fixture.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using Json = nlohmann::json;

// Fills folder A with a persona, a plain card and a multiplayer guest, leaves three cards unfiled,
// and expects A to count 2 with 1 persona, the guest left out.
TEST(FolderCounts, PersonasCountedGuestsLeftOut) {
    test::CardShelf s;
    s.exec("INSERT INTO folders (id, name, created_at) VALUES ('A', 'A', 1)");
    s.save(card("p", "P", {{"metadata", {{"features", {{"card_type", "user_persona"}}}}}}), "A");
    s.save(card("c", "C"), "A");
    s.save(card("g", "G", {{"metadata", {{"features", {{"mp_guest", {{"fp", "x"}}}}}}}}), "A");
    for (const char* id : {"u1", "u2", "u3"}) s.save(card(id, id));
    auto rows = folder_counts(s.db);
    // Sorting fixes the row order for the text comparison; the null folder sorts before "A".
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.folder_id < b.folder_id; });
    nlohmann::ordered_json j = rows;
    EXPECT_EQ(j.dump(), R"([{"folder_id":null,"count":3,"personas":0},{"folder_id":"A","count":2,"personas":1}])");
}
