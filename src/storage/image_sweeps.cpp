/*
 * Finds stored picture keys that nothing in the library names any more and hands them to
 * images_remove. Both sweeps follow the same path: list the pictures folder, reduce file names to
 * keys without ".img", drop the keys still in use, then remove the rest in one call and return how
 * many were selected. Theme backgrounds are checked against the text of two settings. Multiplayer
 * pictures are checked against the guest cards in the database, and then, for known hosts, against
 * the decrypted guest chats. Removal comes last, so an exception thrown while usage is being
 * worked out leaves the pictures alone.
 */
#include "storage/image_sweeps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "storage/settings_store.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {

namespace fs = std::filesystem;

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first 8 ASCII letters and digits.
std::string part8(const std::optional<std::string>& text) {
    // Other characters are skipped, not counted: "a-b_c1234567" gives "abc12345". Missing text
    // gives an empty string, and shorter text is not padded.
    std::string out;
    if (!text) return out;
    for (char c : *text) {
        if (!alnum(c)) continue;
        out += c;
        if (out.size() == 8) break;
    }
    return out;
}

// Accepts "mpg_", two pieces of 1 to 8 ASCII letters or digits joined by "_", and a final "_". For
// "mpg_ab12_cd34_" the middle is "ab12_cd34", which splits into "ab12" and "cd34". A third piece
// fails, because the cut is at the first "_" and the second "_" then lands in b, where alnum
// refuses it.
bool game_prefix_valid(const std::string& g) {
    if (!g.starts_with("mpg_") || g.size() <= 4 || !g.ends_with("_")) return false;
    const std::string middle = g.substr(4, g.size() - 5);
    const auto cut = middle.find('_');
    if (cut == std::string::npos) return false;
    const std::string a = middle.substr(0, cut), b = middle.substr(cut + 1);
    auto piece = [](const std::string& p) {
        return !p.empty() && p.size() <= 8 && std::all_of(p.begin(), p.end(), alnum);
    };
    return piece(a) && piece(b);
}

// A listing error ends the loop and the names read so far are returned. Names that are not valid
// UTF-8 are left out, so they can't become keys to delete.
std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (core::valid_utf8(name)) names.push_back(std::move(name));
    }
    return names;
}

// Builds the set that the multiplayer sweep tests against. Each readable guest card adds two
// entries, "host_player" and "host" alone, both cut by part8 to match the pieces in file names.
// The lock ends with this function, before the folder is listed.
std::set<std::string> live_games(db::Db& db) {
    std::set<std::string> live;
    auto conn = db.lock();
    auto stmt = conn->prepare(
        "SELECT json_extract(features, '$.mp_guest.fp'), json_extract(features, '$.mp_guest.player') FROM cards WHERE "
        "json_type(features, '$.mp_guest') IS NOT NULL");
    while (stmt.step()) {
        std::optional<std::string> fp, player;
        try {
            fp = stmt.get_text_opt(0);
            player = stmt.get_text_opt(1);
        } catch (const std::exception&) {
            continue;
        }
        const std::string host = part8(fp);
        live.insert(host + "_" + part8(player));
        live.insert(host);
    }
    return live;
}

}  // namespace

std::int64_t theme_bg_sweep(media::ImagesDir& images, vault::Vault& vault, db::Db& db) {
    return theme_bg_sweep_at(images, vault, db, static_cast<std::int64_t>(core::now_secs()));
}

std::int64_t theme_bg_sweep_at(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::int64_t now_secs) {
    (void)media::images_dir(images);
    const std::string folder = media::image_key_dir(images, "theme_bg_");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw_os_error(ec);
    std::vector<std::string> candidates;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw_os_error(ec);
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".img") || name.size() <= 12 || !name.starts_with("theme_bg_")) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        // A picture becomes a candidate at 3600 seconds; at 3599 it stays. A modification time in
        // the future gives a negative age and also stays.
        if (now_secs - static_cast<std::int64_t>(st.st_mtim.tv_sec) <= 3599) continue;
        candidates.push_back(name.substr(0, name.size() - 4));
    }
    if (candidates.empty()) return 0;
    std::string themes;
    for (const char* key : {"ui_theme", "ui_theme_presets"})
        if (auto value = settings_read(db, vault, key)) themes += *value;
    // This is a plain substring search, so it errs towards keeping: "theme_bg_1" survives when a
    // theme names "theme_bg_12".
    std::erase_if(candidates, [&](const std::string& k) { return themes.find(k) != std::string::npos; });
    media::images_remove(folder, candidates);
    return static_cast<std::int64_t>(candidates.size());
}

std::int64_t mp_images_sweep(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::optional<std::string> game) {
    if (game && !game_prefix_valid(*game)) throw Error("not a game's picture prefix");
    const std::set<std::string> live = live_games(db);
    const std::string folder = media::images_dir(images);
    std::vector<std::string> keys;
    for (const auto& name : folder_names(folder))
        if (name.starts_with("mpg_") && name.ends_with(".img")) keys.push_back(name.substr(0, name.size() - 4));

    std::vector<std::string> selected;
    if (game) {
        // Strips the prefix to the form live_games stores: "mpg_ab_cd_" becomes "ab_cd". The file
        // names below are still matched with the full prefix, whose closing "_" keeps
        // "mpg_ab_cde_" pictures out.
        std::string id = *game;
        while (id.starts_with("mpg_")) id.erase(0, 4);
        while (id.ends_with("_")) id.pop_back();
        if (!live.contains(id))
            for (const auto& k : keys)
                if (k.starts_with(*game)) selected.push_back(k);
    } else {
        std::vector<std::string> candidates;
        for (const auto& k : keys) {
            const std::string rest = k.substr(4);
            const auto cut = rest.find('_');
            // The host part of the file name; the ".img" ending belongs to it when there is no "_".
            const std::string host = cut == std::string::npos ? rest + ".img" : rest.substr(0, cut);
            // With no guest card from this host at all, the picture goes without a look at the
            // chats.
            if (!live.contains(host)) {
                selected.push_back(k);
                continue;
            }
            // Entries without "_" are bare hosts and are passed over here, or one live player
            // would protect pictures of the host's other players.
            const bool live_player = std::any_of(live.begin(), live.end(), [&](const std::string& e) {
                return e.find('_') != std::string::npos && k.starts_with("mpg_" + e + "_");
            });
            if (!live_player) candidates.push_back(k);
        }
        if (!candidates.empty()) {
            std::vector<std::string> paths;
            {
                // The lock covers just the query; the chats are read and decrypted after it is
                // released.
                auto conn = db.lock();
                auto stmt = conn->prepare(
                    "SELECT chats.blob_path FROM chats JOIN cards ON cards.id = chats.card_id WHERE "
                    "json_type(cards.features, '$.mp_guest') IS NOT NULL");
                while (stmt.step()) paths.push_back(stmt.get_text(0));
            }
            for (const auto& path : paths) {
                if (candidates.empty()) break;
                // A chat that can't be read or opened throws past the removal below, because its
                // text might have named a candidate.
                const auto plain = vault::open_with_vault_key(vault, core::read_file(path));
                const std::string text =
                    core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
                // A candidate whose key appears anywhere in a chat's text is kept. Once none are
                // left, the remaining chats are not opened.
                std::erase_if(candidates, [&](const std::string& k) { return text.find(k) != std::string::npos; });
            }
            selected.insert(selected.end(), candidates.begin(), candidates.end());
        }
    }
    media::images_remove(folder, selected);
    return static_cast<std::int64_t>(selected.size());
}

}  // namespace ovik::storage
