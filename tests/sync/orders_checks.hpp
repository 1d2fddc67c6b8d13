#pragma once
// What the person sees, checked by the explorer of every order beside one library at rest and
// the merge's named outcome: the person's steps (settling a conflict, putting a trash row back,
// a text written again) on the roads' devices, what each keeps right after it, and at rest:
//
// - A choice keeps what it names. Right after "mine" the device shows the conflict's `ours`
//   (as the page listed it before the choice), after "theirs" its `theirs`, after "both" what it
//   showed before and, beside it, the second version (the copy "both" makes of an edit, the
//   branch of a fork); right after a put-back it shows the trash row's body. At rest the library
//   still shows that, unless the choice was answered: a later step of a person made a version of
//   the item on any device, or a version made before the choice on another device had not met
//   the chooser (the chooser's ledger row neither was nor covered it, it did not show it, and no
//   conflict row there named it).
// - Nothing answered is lost. Every version a person made (the start's, a save, a text written
//   again, a put-back) or kept by a choice stands at rest on some device: as the item, as the
//   copy "both" made of it (its content, under the copy's id and a name made of its own), as an
//   open conflict's stored version or as a row of the sync trash; a chat stands where its fields
//   but its messages stand in one of those and each of its messages in some. A version a person
//   replaced stands in what replaced it: one a save, a text written again or a deletion was made
//   over on a device that showed it (the same card; a chat holding each of its messages) is not
//   looked for.
// - What a person sees agrees. On every device each row of the item (and of its copies and
//   branches) is what the library shows (a live row's hash is the body's, a deleted row shows
//   nothing); an open conflict's stored version is not the version the library shows (it has
//   nothing left to choose); a conflict settled on one device is open on none; and every device
//   lists the same conflicts open (each holds the same versions, and what stands gives them).
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "orders_fixture.hpp"
#include "person_steps.hpp"
#include "sync/apply/conflicts.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/standing_store.hpp"

namespace ovik::test::orders {

using Json = nlohmann::json;

// The content key of a body; none for an item that is not there.
inline std::optional<std::string> key_of(const std::string& kind, const std::optional<Json>& body) {
    if (!body || body->is_null()) return std::nullopt;
    return sync::sync_item_body_key(kind, *body);
}

inline std::string short_key(const std::optional<std::string>& key) { return key ? key->substr(0, 12) : "none"; }

inline std::set<std::string> messages_of(const Json& body) {
    std::set<std::string> out;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array())
        for (const auto& m : body["messages"])
            if (m.is_object() && m.contains("content") && m["content"].is_string()) out.insert(m["content"].get<std::string>());
    return out;
}

inline bool messages_within(const Json& v, const std::set<std::string>& in) {
    const auto mine = messages_of(v);
    return std::all_of(mine.begin(), mine.end(), [&](const std::string& m) { return in.contains(m); });
}

// `shown` holds `v` as a person reads it: the same card, a chat with every message of it.
inline bool holds(const std::string& kind, const std::optional<Json>& shown, const Json& v) {
    if (!shown || shown->is_null() || v.is_null()) return false;
    if (kind == "vode") return messages_within(v, messages_of(*shown));
    return key_of(kind, shown) == key_of(kind, v);
}

inline bool is_copy_of(const std::string& id, const std::string& item) { return id.starts_with(item + "~"); }

// A conflict row as one device holds it.
struct SeenConflict {
    std::size_t on = 0;
    std::string id, kind, item, reason;
    bool mine = false;
    std::string loser_device, winner_hash, loser_hash;
    Json body;
    bool open = true;
    std::string choice;
};

inline std::vector<SeenConflict> conflicts_on(const DeviceView& d, std::size_t on, const std::string& kind,
                                              const std::string& item) {
    std::vector<SeenConflict> out;
    auto conn = d.db.lock();
    auto st = conn->prepare(
        "SELECT id, kind, item, reason, mine, loser_device, winner_hash, loser_hash, body, resolved_at IS NULL, "
        "COALESCE(choice, '') FROM sync_conflicts WHERE kind=?1 AND (item=?2 OR substr(item, 1, length(?2) + 1) = ?2 || '~') "
        "ORDER BY id");
    st.bind_all(kind, item);
    while (st.step()) {
        SeenConflict c{on,
                       st.get_text(0),
                       st.get_text(1),
                       st.get_text(2),
                       st.get_text(3),
                       st.get_int64(4) != 0,
                       st.get_text(5),
                       st.get_text(6),
                       st.get_text(7),
                       st.is_null(8) ? Json(nullptr) : Json::parse(st.get_text(8), nullptr, false),
                       st.get_int64(9) != 0,
                       st.get_text(10)};
        out.push_back(std::move(c));
    }
    return out;
}

// The item and its copies and branches on one device: id -> ledger row.
inline std::map<std::string, sync::Entry> rows_of(const DeviceView& d, const std::string& kind, const std::string& item) {
    std::map<std::string, sync::Entry> out;
    for (auto& e : ledger_of(d.db))
        if (e.kind == kind && (e.id == item || is_copy_of(e.id, item))) out.emplace(e.id, std::move(e));
    return out;
}

// What each device shows of the item: its rows, open and settled conflicts and trash rows.
inline std::string sights_of(const std::vector<DeviceView>& devices, const std::string& kind, const std::string& item) {
    std::string out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        out += std::string(1, kNames[i]) + " (" + d.device.substr(0, 2) + "):\n";
        for (const auto& [id, e] : rows_of(d, kind, item)) {
            out += "  " + id + " ver " + std::to_string(e.ver) + " " + e.hash.substr(0, 12) + (e.deleted ? " deleted" : " live") +
                   " by " + e.device.substr(0, 2) + ", shows " + short_key(key_of(kind, d.body(kind, id))) + ", history";
            for (const auto& h : e.history) out += " " + h.substr(0, 8);
            out += "\n";
            const auto beside = sync::standing_beside_read(d.db, kind, id);
            if (!beside.empty()) {
                out += "    beside";
                for (const auto& v : beside)
                    out += " " + v.entry.hash.substr(0, 12) + (v.entry.deleted ? " deleted" : "") + " by " +
                           v.entry.device.substr(0, 2) + " ver " + std::to_string(v.entry.ver) + ";";
                out += "\n";
            }
        }
        for (const auto& c : conflicts_on(d, i, kind, item))
            out += "  conflict " + c.id.substr(0, 8) + " " + c.reason + (c.open ? " open" : " settled \"" + c.choice + "\"") +
                   ", kept " + c.winner_hash.substr(0, 12) + ", stored " + c.loser_hash.substr(0, 12) + " by " +
                   c.loser_device.substr(0, 2) + (c.mine ? " (this device's)" : "") + "\n";
        for (const auto& t : person::trashed(d.db, kind, item))
            out += "  trash " + t.id + " \"" + t.why + "\" " + short_key(key_of(kind, t.body)) + "\n";
    }
    return out;
}

// A version a person made or kept by a choice (`made` false), and whether a later step of a
// person replaced it where it was shown. Steps count from 1; the start's version is step 0.
struct Given {
    std::size_t step = 0;
    std::string device;
    Json body;
    bool made = true;
    bool replaced = false;
};

// A choice: a conflict settled, or a trash row put back.
struct Choice {
    std::size_t step = 0;
    std::size_t on = 0;
    std::string what;  // "mine", "theirs", "both" or "put back"
    std::string item;  // the item it acted on (the explorer's item, or a copy or branch of it)
    std::optional<std::string> keeps;   // the content key the item shows right after it
    std::optional<std::string> second;  // "both": the item that holds the other version
    bool answered = false;
};

// What one sequence's person did, for the checks at rest.
struct PersonLog {
    std::string kind, item;
    std::vector<Given> given;
    std::vector<Choice> choices;
    std::vector<Json> edited_from;  // what each version made here was made over and after

    // A version of content another was made over (or after, a conflict's stored version) changed
    // nothing beside it: the other holds it, whichever came first (the answer of a three-way
    // merge).
    bool stands_in_an_edit(const Given& g) const {
        return std::any_of(edited_from.begin(), edited_from.end(), [&](const Json& from) { return holds(kind, from, g.body); });
    }

    // A step of a person at `step` made a version: every earlier choice is answered. When it is
    // made over what the device shows (a save, a text written again, a deletion), what that
    // holds is replaced.
    void version_made(std::size_t step, const std::optional<Json>& shown_before, bool over_shown) {
        for (auto& c : choices)
            if (c.step < step) c.answered = true;
        if (!over_shown) return;
        for (auto& g : given)
            if (g.step < step && holds(kind, shown_before, g.body)) g.replaced = true;
    }

    // Whether a version in `made` (before now, by another device) had not met the chooser.
    static bool unmet_before(const std::string& kind, const std::vector<Made>& made, const DeviceView& chooser,
                             const std::string& item) {
        // Met: it stands there, or a version made after it does (a version of the same content
        // made elsewhere is another version).
        const auto standing = standing_on(chooser.db, kind, item);
        for (const auto& m : made) {
            if (m.entry.device == chooser.device) continue;
            if (std::any_of(standing.begin(), standing.end(), [&](const sync::Entry& e) {
                    return sync::version_id(e) == sync::version_id(m.entry) || sync::version_seen(e, m.entry);
                }))
                continue;
            return true;
        }
        return false;
    }
};

// The person settles the first conflict listed over the item on device `on` with `choice`:
// false, and nothing done, when none is listed there or "both" is not offered for it. Records
// what it made and chose; `wrong` tells what the device showed right after, where that is not
// what the choice names.
inline bool settle_step(person::Hands& hands, const DeviceView& view, std::size_t on, std::size_t step,
                        const std::string& choice, PersonLog& log, std::vector<Made>& made, std::string& wrong) {
    const std::string& kind = log.kind;
    const auto open = person::listed(hands, kind, log.item);
    if (open.empty()) return false;
    const person::Listed& c = open.front();
    if (choice == "both" && !sync::both_possible(c.kind, c.item, c.reason)) return false;
    Choice chose{step, on, choice, c.item, {}, {}, PersonLog::unmet_before(kind, made, view, log.item)};
    const auto before = view.body(kind, c.item);
    const auto row_before = sync::sync_items_read(view.db, kind, log.item);
    if (choice == "both") chose.second = c.reason == "fork" ? c.branch : person::both_copy_id(hands, c);
    try {
        person::settle(hands, c, choice);
    } catch (const std::exception& e) {
        wrong = "settling " + c.reason + " conflict " + c.id.substr(0, 8) + " \"" + choice + "\" on " + kNames[on] +
                " failed: " + e.what();
        return true;
    }
    const auto after = view.body(kind, c.item);
    const Json& named = choice == "mine" ? c.ours : choice == "theirs" ? c.theirs : (before ? *before : Json(nullptr));
    chose.keeps = key_of(kind, named);
    if (key_of(kind, after) != chose.keeps)
        wrong = "right after \"" + choice + "\" on " + std::string(1, kNames[on]) + " (" + c.reason + " conflict " +
                c.id.substr(0, 8) + (c.mine ? ", its own version stored" : ", the other's version stored") +
                ") the item shows " + short_key(key_of(kind, after)) +
                ", not " + (choice == "both" ? "what it showed, " : choice == "mine" ? "ours, " : "theirs, ") +
                short_key(chose.keeps);
    else if (chose.second && !view.body(kind, *chose.second))
        wrong = "right after \"both\" on " + std::string(1, kNames[on]) + " the second version " + *chose.second +
                " is not there";
    log.version_made(step, before, false);
    // Every choice is a version made after what stood.
    if (auto row = sync::sync_items_read(view.db, kind, log.item); row && (!row_before || row->entry != row_before->entry))
        made.push_back({row->entry, view.body(kind, log.item), step, on});
    if (!named.is_null()) log.given.push_back({step, view.device, named, false, false});
    log.choices.push_back(std::move(chose));
    return true;
}

// The person puts back the newest row of the device's sync trash that holds the item (or a copy
// or branch of it): false, and nothing done, when there is none. As settle_step otherwise.
inline bool put_back_step(person::Hands& hands, const DeviceView& view, std::size_t on, std::size_t step, PersonLog& log,
                          std::vector<Made>& made, std::string& wrong) {
    const std::string& kind = log.kind;
    const auto rows = person::trashed(view.db, kind, log.item);
    if (rows.empty()) return false;
    const person::Trashed& row = rows.front();
    Choice chose{step, on, "put back", row.id, key_of(kind, row.body), {},
                 PersonLog::unmet_before(kind, made, view, log.item)};
    const auto before = view.body(kind, row.id);
    const auto row_before = sync::sync_items_read(view.db, kind, log.item);
    try {
        person::put_back(hands, row);
    } catch (const std::exception& e) {
        wrong = "putting back \"" + row.why + "\" on " + kNames[on] + " failed: " + e.what();
        return true;
    }
    const auto after = view.body(kind, row.id);
    if (key_of(kind, after) != chose.keeps)
        wrong = "right after putting back \"" + row.why + "\" on " + std::string(1, kNames[on]) + " the item shows " +
                short_key(key_of(kind, after)) + ", not the trash row's " + short_key(chose.keeps);
    log.version_made(step, before, false);
    if (auto r = sync::sync_items_read(view.db, kind, log.item); r && (!row_before || r->entry != row_before->entry))
        made.push_back({r->entry, view.body(kind, log.item), step, on});
    log.given.push_back({step, view.device, row.body, true, false});
    log.choices.push_back(std::move(chose));
    return true;
}

// The text of the newest version a person made that differs from what a device shows: what a
// text written again writes there; none when every one is what it shows.
inline std::optional<Json> text_again(const PersonLog& log, const std::optional<Json>& shown) {
    for (auto g = log.given.rbegin(); g != log.given.rend(); ++g)
        if (g->made && key_of(log.kind, g->body) != key_of(log.kind, shown)) return g->body;
    return std::nullopt;
}

namespace checks_detail {

// Every place a version can stand on one device, for `stands`.
struct Places {
    std::vector<Json> items;     // the item, its copies and branches
    std::vector<Json> elsewhere; // open conflicts' stored versions, trash rows
};

inline Places places_of(const DeviceView& d, std::size_t on, const std::string& kind, const std::string& item) {
    Places p;
    for (const auto& [id, e] : rows_of(d, kind, item))
        if (auto body = d.body(kind, id)) p.items.push_back(*body);
    for (const auto& c : conflicts_on(d, on, kind, item))
        if (c.open && !c.body.is_null()) p.elsewhere.push_back(c.body);
    for (const auto& t : person::trashed(d.db, kind, item)) p.elsewhere.push_back(t.body);
    return p;
}

}  // namespace checks_detail

// A body as a copy or a branch of it holds it: without what naming the copy changes (its id, a
// card's name, a chat's title and where it branched from), and a chat without its messages,
// which are looked for one by one.
inline Json as_held(const std::string& kind, Json body);

inline std::string card_name_of(const Json& body) {
    if (body.is_object() && body.contains("data") && body["data"].is_object() && body["data"].contains("name") &&
        body["data"]["name"].is_string())
        return body["data"]["name"].get<std::string>();
    return {};
}

// `b` (as a device holds it) holds version `v` of the item: a card as itself or as the copy
// "both" made of it (its content but for the copy's id and name, named after it); a chat where
// its fields but its messages are the same (the messages are looked for one by one).
inline bool holds_version(const std::string& kind, const std::string& item, const Json& b, const Json& v) {
    if (kind == "vode") return sync::content_hash(as_held(kind, b)) == sync::content_hash(as_held(kind, v));
    if (key_of(kind, b) == key_of(kind, v)) return true;
    const bool copy = b.is_object() && b.contains("id") && b["id"].is_string() && is_copy_of(b["id"].get<std::string>(), item);
    const std::string name = card_name_of(b);
    return copy && name.starts_with(card_name_of(v) + " (from ") && name.ends_with(")") &&
           sync::content_hash(as_held(kind, b)) == sync::content_hash(as_held(kind, v));
}

inline Json as_held(const std::string& kind, Json body) {
    if (!body.is_object()) return body;
    body.erase("id");
    if (kind == "vode") {
        body.erase("messages");
        body.erase("title");
        body.erase("branchOf");
    } else if (body.contains("data") && body["data"].is_object()) {
        body["data"].erase("name");
        if (body["data"].contains("metadata") && body["data"]["metadata"].is_object())
            body["data"]["metadata"].erase("char_ui_name");
    }
    return body;
}

// What a person sees agrees (see the top of this file); empty when it does.
inline std::string sights_agree(const std::vector<DeviceView>& devices, const PersonLog& log) {
    const std::string& kind = log.kind;
    const std::string& item = log.item;
    const auto sights = [&] { return "\n" + sights_of(devices, kind, item); };
    std::vector<SeenConflict> all;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        for (const auto& [id, e] : rows_of(d, kind, item)) {
            const auto shown = key_of(kind, d.body(kind, id));
            if (e.deleted ? shown.has_value() : shown != e.hash)
                return std::string(1, kNames[i]) + "'s row of " + id + " is " + e.hash.substr(0, 12) +
                       (e.deleted ? " deleted" : "") + " while it shows " + short_key(shown) + sights();
        }
        for (auto& c : conflicts_on(d, i, kind, item)) {
            if (c.open && !c.body.is_null() && (c.reason == "edit" || c.reason == "restore") &&
                key_of(kind, d.body(kind, c.item)) == c.loser_hash)
                return std::string(1, kNames[i]) + " lists conflict " + c.id.substr(0, 8) +
                       " open while the library shows its stored version" + sights();
            all.push_back(std::move(c));
        }
    }
    for (const auto& c : all) {
        if (!c.open) continue;
        for (const auto& o : all)
            if (o.id == c.id && !o.open && !o.choice.empty())
                return "conflict " + c.id.substr(0, 8) + " is settled \"" + o.choice + "\" on " + kNames[o.on] +
                       " and open on " + kNames[c.on] + sights();
    }
    // Every device holds the same versions, so every device lists the same conflicts open.
    std::vector<std::set<std::string>> open(devices.size());
    for (const auto& c : all)
        if (c.open) open[c.on].insert(c.id);
    for (std::size_t i = 1; i < devices.size(); ++i)
        if (open[i] != open[0])
            return std::string(1, kNames[0]) + " lists " + std::to_string(open[0].size()) + " conflicts open and " + kNames[i] +
                   " " + std::to_string(open[i].size()) + ", not the same" + sights();
    return {};
}

// The checks at rest of what the person sees (see the top of this file), in this order: a choice
// keeps what it names, nothing answered is lost, what a person sees agrees. Empty when all hold.
inline std::string person_checks(const std::vector<DeviceView>& devices, const PersonLog& log) {
    const std::string& kind = log.kind;
    const std::string& item = log.item;
    const auto sights = [&] { return "\n" + sights_of(devices, kind, item); };

    // A choice keeps what it names.
    const DeviceView& first = devices.front();
    for (const auto& c : log.choices) {
        if (c.answered) continue;
        const auto shown = key_of(kind, first.body(kind, c.item));
        if (shown != c.keeps)
            return "\"" + c.what + "\" on " + kNames[c.on] + " (step " + std::to_string(c.step) + ") kept " +
                   short_key(c.keeps) + " in " + c.item + ", and at rest it shows " + short_key(shown) + sights();
        if (c.second && !first.body(kind, *c.second))
            return "\"both\" on " + std::string(1, kNames[c.on]) + " kept " + *c.second + ", and at rest it is gone" + sights();
    }

    // Nothing answered is lost.
    std::vector<checks_detail::Places> places;
    std::set<std::string> messages;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        places.push_back(checks_detail::places_of(devices[i], i, kind, item));
        for (const auto* list : {&places.back().items, &places.back().elsewhere})
            for (const auto& b : *list) {
                const auto m = messages_of(b);
                messages.insert(m.begin(), m.end());
            }
    }
    for (const auto& g : log.given) {
        if (g.replaced || g.body.is_null() || log.stands_in_an_edit(g)) continue;
        // A card stands as itself or as a copy of itself; a chat where its other fields stand
        // (in the chat, a copy or a branch of it) and each of its messages somewhere.
        bool held = false;
        for (const auto& p : places)
            for (const auto* list : {&p.items, &p.elsewhere})
                for (const auto& b : *list) held = held || holds_version(kind, item, b, g.body);
        const bool stands = held && (kind != "vode" || messages_within(g.body, messages));
        if (!stands)
            return std::string(g.made ? "the version " : "the version kept by a choice, ") + short_key(key_of(kind, g.body)) +
                   " (step " + std::to_string(g.step) + " on " + g.device.substr(0, 2) +
                   ") stands nowhere: not in a library, an open conflict or a trash" + sights();
    }
    return sights_agree(devices, log);
}

}  // namespace ovik::test::orders
