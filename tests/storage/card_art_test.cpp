// A card's own art: reading it back as a data URI.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "storage/card_art.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::error_of;

namespace {

struct Art : test::CardShelf {
    void picture(const std::string& stem, const std::string& bytes, bool sealed) {
        std::filesystem::create_directories(images_folder());
        std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
        if (sealed) b = vault::seal_with_vault_key(v.vault, b);
        core::write_atomic(images_folder() + "/" + stem + ".img", std::span<const std::uint8_t>(b));
    }
    std::optional<std::string> get(const std::string& id) { return card_image_get(images, v.vault, db, id); }
};

}  // namespace

TEST(CardImageGet, RowDecidesAndFileIsOpened) {
    Art s;
    s.save(card("plain", "P"));
    s.save(card("sealed", "S"));
    s.save(card("none", "N"));
    s.save(card("gone", "G"));
    s.save(card("a:b", "Colon"));
    s.exec("UPDATE cards SET image='image/png' WHERE id IN ('plain', 'sealed', 'gone', 'a:b');"
           "UPDATE cards SET image=NULL WHERE id='none'");
    s.picture("plain", "abc", false);
    s.picture("sealed", "xyz", true);
    s.picture("none", "abc", false);  // a file, but the row names no picture
    s.picture("a_b", "q", false);
    EXPECT_EQ(s.get("plain"), "data:image/png;base64,YWJj");
    EXPECT_EQ(s.get("sealed"), "data:image/png;base64,eHl6");
    EXPECT_EQ(s.get("a:b"), "data:image/png;base64,cQ==");
    EXPECT_EQ(s.get("none"), std::nullopt);
    EXPECT_EQ(s.get("gone"), std::nullopt);
    EXPECT_EQ(s.get("no-row"), std::nullopt);
    s.lock_vault();
    EXPECT_EQ(error_of([&] { s.get("sealed"); }), "vault is locked");
    media::ImagesDir unset;
    EXPECT_EQ(error_of([&] { card_image_get(unset, s.v.vault, s.db, "plain"); }), "images directory is not set");
}
