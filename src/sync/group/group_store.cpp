/*
 * Moves group records between their structs and JSON text in storage. The roster, outbox and
 * rotation go through the settings calls with the vault, while the join denial is a row of
 * `sync_state` reached through the database alone. The sealed records' loaders turn missing and
 * unparsable text alike into JSON null, which the record readers refuse, so both end as an empty
 * result. Saves write a record whole; changing part of one means loading, merging and storing it,
 * as roster_upsert does.
 */
#include "sync/group/group_store.hpp"

#include <map>

#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "storage/settings_store.hpp"

namespace ovik::sync {

namespace {

// Group records are small; deeper nesting than this is damage.
constexpr int kGroupRecordDepth = 64;

// Takes the text rather than a key, so that both ways of reading a setting, by database or by
// connection, share one treatment of damage. Repeated names in an object are refused too.
nlohmann::json stored_json_of(const std::optional<std::string>& text) {
    if (!text) return nlohmann::json();
    auto doc = core::json_read_strict_or_discarded(*text, core::JsonRepeats::Refuse, kGroupRecordDepth);
    return doc.is_discarded() ? nlohmann::json() : std::move(doc);
}

nlohmann::json stored_json(const vault::Vault& vault, db::Db& db, std::string_view key) {
    return stored_json_of(storage::settings_read(db, vault, key));
}

}  // namespace

std::vector<Member> roster_load(const vault::Vault& vault, db::Db& db) {
    auto members = members_read(stored_json(vault, db, "sync_roster"));
    // members_read is all or nothing: one unreadable member makes the whole roster count as empty.
    return members ? std::move(*members) : std::vector<Member>{};
}

// The same roster, read through a connection the caller already has.
std::vector<Member> roster_load_on(const vault::Vault& vault, db::Connection& conn) {
    auto members = members_read(stored_json_of(storage::settings_read_on(conn, vault, "sync_roster")));
    return members ? std::move(*members) : std::vector<Member>{};
}

void roster_upsert(vault::Vault& vault, db::Db& db, const std::vector<Member>& members,
                   const std::function<void(db::Connection&)>& also) {
    // The map gives both the merge by device id and the sorted order of the result. Stored a and c
    // with given b and a new c become a, b and the new c.
    std::map<std::string, Member> by_id;
    for (Member& m : roster_load(vault, db)) by_id.emplace(m.device, std::move(m));
    // insert_or_assign lets the given member win over the stored one, and the last one win if an
    // id is given twice.
    for (const Member& m : members) by_id.insert_or_assign(m.device, m);
    std::vector<Member> roster;
    roster.reserve(by_id.size());
    for (auto& [id, m] : by_id) roster.push_back(std::move(m));
    roster_replace(vault, db, roster, also);
}

void roster_replace(vault::Vault& vault, db::Db& db, const std::vector<Member>& members,
                    const std::function<void(db::Connection&)>& also) {
    storage::settings_write(db, vault, "sync_roster", members_json(members).dump(), also);
}

std::vector<Kept> outbox_load(vault::Vault& vault, db::Db& db) {
    const nlohmann::json doc = stored_json(vault, db, "sync_outbox");
    std::vector<Kept> out;
    if (!doc.is_array()) return out;
    for (const auto& item : doc) {
        auto kept = kept_read(item);
        // Drops the items already read as well: the outbox is either whole or empty.
        if (!kept) return {};
        out.push_back(std::move(*kept));
    }
    return out;
}

void outbox_save(vault::Vault& vault, db::Db& db, const std::vector<Kept>& outbox) {
    // Made an array explicitly, so that an empty outbox is stored as [] and not as null.
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const Kept& k : outbox) doc.push_back(kept_json(k));
    storage::settings_write(db, vault, "sync_outbox", doc.dump());
}

std::optional<Rotation> rotation_load(vault::Vault& vault, db::Db& db) {
    return rotation_read(stored_json(vault, db, "sync_rotation"));
}

void rotation_save(vault::Vault& vault, db::Db& db, const Rotation& rotation) {
    storage::settings_write(db, vault, "sync_rotation", rotation_json(rotation).dump());
}

std::optional<Denial> join_denial_get(db::Db& db) {
    // The text is copied out so that the connection is released before the parsing.
    std::optional<std::string> text;
    {
        auto conn = db.lock();
        auto st = conn->prepare("SELECT value FROM sync_state WHERE key='join_denial'");
        if (st.step()) text = st.get_text(0);
    }
    if (!text) return std::nullopt;
    const auto doc = core::json_read_strict_or_discarded(*text, core::JsonRepeats::Refuse, kGroupRecordDepth);
    return doc.is_discarded() ? std::nullopt : denial_read(doc);
}

void join_denial_receive(db::Db& db, const Denial& denial) {
    auto conn = db.lock();
    // The key is fixed, so there is at most one denial to read back.
    conn->prepare("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('join_denial', ?1)")
        .bind_all(denial_json(denial).dump())
        .run();
}

}  // namespace ovik::sync
