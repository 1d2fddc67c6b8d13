#pragma once
// The records of picture sync: a device's inventory ("pics") and the parts of one upload
// ("pic") as sealed record payloads, and its own bookkeeping in `sync_state` (the newest
// inventory seen from each peer, its own last inventory and the uploads it holds on each
// transport). Written as compact JSON with the keys in a fixed order; read strictly, skipping
// unknown keys. An unreadable record reads as none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace ovik::sync {

struct Inventory {
    std::uint64_t v = 1;
    std::int64_t at = 0;
    std::vector<std::pair<std::string, std::uint64_t>> names;  // image key, stored size; by key
    std::vector<std::string> want;
};

struct PicPart {
    std::uint64_t v = 1;
    std::string name;
    std::uint64_t gen = 0;  // seq of the record that carries part 0
    std::uint64_t i = 0;
    std::uint64_t n = 1;
    std::string b64;
    std::optional<std::string> card;
    std::optional<std::string> mime;
};

struct PicsSeen {
    std::uint64_t seq = 0;
    Inventory inv;
};

struct PicsMine {
    std::uint64_t seq = 0;
    std::int64_t at = 0;
    std::string hash;  // SHA-256 hex of [names, want]
};

struct PicsUp {
    std::string name;
    std::vector<std::uint64_t> seqs;  // the parts' records, in part order
    std::int64_t at = 0;
    std::uint64_t bytes = 0;
};

std::string inventory_write(const Inventory& inv);
std::optional<Inventory> inventory_read(std::string_view text);
std::string pic_part_write(const PicPart& part);
std::optional<PicPart> pic_part_read(std::string_view text);
std::string pics_seen_write(const PicsSeen& seen);
std::optional<PicsSeen> pics_seen_read(std::string_view text);
std::string pics_mine_write(const PicsMine& mine);
std::optional<PicsMine> pics_mine_read(std::string_view text);
std::string pics_ups_write(const std::vector<PicsUp>& ups);
std::optional<std::vector<PicsUp>> pics_ups_read(std::string_view text);

// The hash `PicsMine` keeps: over the compact JSON of [names, want].
std::string inventory_hash(const Inventory& inv);

// An image key that may travel: 1 to 200 bytes of UTF-8, not starting with "." or "mpg_", with
// no "/", ":", "\", control character (below U+0020, U+007F to U+009F).
bool picture_name_ok(std::string_view name);

// The sync_state keys: "pics:<peer>", "mypics:<transport>", "picsup:<transport>".
std::string pics_seen_key(std::string_view peer);
std::string pics_mine_key(std::string_view transport);
std::string pics_up_key(std::string_view transport);

// Loads read an unreadable value as none; a database failure passes.
std::optional<PicsSeen> pics_seen_load(db::Db& db, std::string_view peer);
void pics_seen_store(db::Db& db, std::string_view peer, const PicsSeen& seen);
std::optional<PicsMine> pics_mine_load(db::Db& db, std::string_view transport);
void pics_mine_store(db::Db& db, std::string_view transport, const PicsMine& mine);
std::vector<PicsUp> pics_ups_load(db::Db& db, std::string_view transport);
void pics_ups_store(db::Db& db, std::string_view transport, const std::vector<PicsUp>& ups);

// The change note's "pics" entry: [Mine's seq or 0, first seq of every upload with parts].
nlohmann::json pics_note_entry(const std::optional<PicsMine>& mine, const std::vector<PicsUp>& ups);

}  // namespace ovik::sync
