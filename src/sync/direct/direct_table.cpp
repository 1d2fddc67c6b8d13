/*
 * Keeps the session table, the note and the ended devices, each under its own mutex. A connection
 * enters through the claim, which hands out a generation; naming and releasing the entry later
 * need that same generation, so a session that was replaced cannot touch its successor.
 * Connections are closed only after the table's lock is released.
 */
#include "sync/direct/direct_table.hpp"

#include <algorithm>
#include <vector>

namespace ovik::sync {

namespace {

// Whether a new connection from `dialler` loses to `entry` by the dialler ids.
bool direct_entry_keeps(const DirectSessionEntry& entry, const platform::quic::EndpointId& dialler) {
    // Equal ids keep the entry, so a second connection from the same dialler does not push out the
    // first. For first bytes 05 against an entry's 03 the entry stays; for 02 against 03 the new
    // connection wins.
    return !std::lexicographical_compare(dialler.begin(), dialler.end(), entry.dialler.begin(), entry.dialler.end());
}

}  // namespace

// Only looks and changes nothing, so the table may have moved on before a claim follows. The
// generation in the answer lets that claim, given it as `silent`, override just the entry seen
// here.
std::optional<DirectRival> direct_session_rival(DirectTables& tables, const platform::quic::EndpointId& peer,
                                                const platform::quic::EndpointId& dialler) {
    std::lock_guard lock(tables.sessions_lock);
    const auto it = tables.sessions.find(peer);
    if (it == tables.sessions.end() || !direct_entry_keeps(*it->second, dialler)) return std::nullopt;
    return DirectRival{it->second->conn, it->second->generation};
}

// The look-up, the decision and the insertion share one lock, so two claims for one peer cannot
// both find the place free. `stop` must not be null: a later replacement or stop writes through
// it.
std::optional<std::uint64_t> direct_session_claim(DirectTables& tables, const platform::quic::EndpointId& peer,
                                                  std::shared_ptr<platform::quic::Connection> conn,
                                                  const platform::quic::EndpointId& dialler, LiveStop stop,
                                                  std::optional<std::size_t> cap, std::optional<std::uint64_t> silent) {
    std::shared_ptr<DirectSessionEntry> replaced;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(tables.sessions_lock);
        const auto it = tables.sessions.find(peer);
        if (it != tables.sessions.end()) {
            // An empty `silent` differs from every generation, so the ids alone decide. With
            // `silent` 7 an entry of generation 7 gives way, but one of generation 8 that took its
            // place meanwhile is judged by the ids again.
            if (direct_entry_keeps(*it->second, dialler) && it->second->generation != silent) return std::nullopt;
            // The cap is not asked here, as a replacement leaves the table's size unchanged: with
            // a cap of 8 and 8 entries, a ninth peer is refused while a listed one can still
            // reconnect.
            replaced = it->second;
        } else if (cap && tables.sessions.size() >= *cap) {
            return std::nullopt;
        }
        auto entry = std::make_shared<DirectSessionEntry>();
        entry->peer = peer;
        entry->conn = std::move(conn);
        entry->stop = std::move(stop);
        entry->dialler = dialler;
        // Counted under `sessions_lock` and raised before use, so the first generation is 1 and no
        // two entries share one.
        entry->generation = ++tables.generation;
        generation = entry->generation;
        tables.sessions.insert_or_assign(peer, std::move(entry));
    }
    // Closed outside the lock: the endpoint takes its own.
    if (replaced) {
        // The flag goes up before the close, so code woken by the close already finds it set.
        replaced->stop->store(true);
        replaced->conn->close(0, std::string(kReasonReplaced));
    }
    return generation;
}

// A replaced session may finish after its successor has entered: releasing generation 3 while the
// table holds 4 leaves the entry alone.
void direct_session_release(DirectTables& tables, const platform::quic::EndpointId& peer, std::uint64_t generation) {
    std::lock_guard lock(tables.sessions_lock);
    const auto it = tables.sessions.find(peer);
    if (it != tables.sessions.end() && it->second->generation == generation) tables.sessions.erase(it);
}

bool direct_session_name(DirectTables& tables, const platform::quic::EndpointId& peer, std::uint64_t generation,
                         const std::string& device, const std::string& name) {
    std::lock_guard lock(tables.sessions_lock);
    const auto it = tables.sessions.find(peer);
    if (it == tables.sessions.end() || it->second->generation != generation) return false;
    it->second->device = device;
    it->second->name = name;
    return true;
}

std::size_t direct_session_count(DirectTables& tables) {
    std::lock_guard lock(tables.sessions_lock);
    return tables.sessions.size();
}

void direct_sessions_stop_all(DirectTables& tables) {
    std::vector<std::shared_ptr<DirectSessionEntry>> entries;
    {
        // The copied pointers keep the entries alive once the lock is gone. The table itself is
        // not emptied here; entries leave it through `direct_session_release`.
        std::lock_guard lock(tables.sessions_lock);
        for (const auto& [peer, entry] : tables.sessions) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        entry->stop->store(true);
        entry->conn->close(0, std::string(kReasonStopped));
    }
}

std::vector<std::pair<std::string, std::string>> direct_peers(DirectTables& tables) {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(tables.sessions_lock);
    for (const auto& [peer, entry] : tables.sessions)
        if (!entry->device.empty()) out.emplace_back(entry->device, entry->name);
    return out;
}

bool direct_live(DirectTables& tables, const std::string& device) {
    std::lock_guard lock(tables.sessions_lock);
    // Entries not yet named hold an empty device, so an empty `device` would match them without
    // the first test.
    return std::any_of(tables.sessions.begin(), tables.sessions.end(),
                       [&](const auto& kv) { return !device.empty() && kv.second->device == device; });
}

std::optional<std::string> direct_note_get(DirectTables& tables) {
    std::lock_guard lock(tables.note_lock);
    return tables.note;
}

void direct_note_set(DirectTables& tables, std::optional<std::string> note) {
    std::lock_guard lock(tables.note_lock);
    tables.note = std::move(note);
}

void direct_ended_record(DirectTables& tables, const std::string& device, std::int64_t now_ms) {
    std::lock_guard lock(tables.ended_lock);
    // A later end overwrites the earlier time, which starts the device's window anew.
    tables.ended.insert_or_assign(device, now_ms);
}

std::vector<std::string> direct_ended_recent(DirectTables& tables, std::int64_t now_ms, std::int64_t window_ms) {
    std::lock_guard lock(tables.ended_lock);
    // With a window of 60000, an end at 100000 is still listed at 159999 and dropped at 160000.
    // The removal is lasting, so a later call with a longer window does not bring the device back.
    std::erase_if(tables.ended, [&](const auto& kv) { return now_ms - kv.second >= window_ms; });
    std::vector<std::string> out;
    out.reserve(tables.ended.size());
    for (const auto& [device, at] : tables.ended) out.push_back(device);
    return out;
}

}  // namespace ovik::sync
