/*
 * Lists the conflicts between this device's and other devices' versions of an item, and settles
 * them by choice or automatically. A conflict row stores one version while the library holds the
 * other, and its `mine` flag says whose the stored one is, so the code first works out which side
 * is which. A chosen settlement writes its outcome as a new local version, marks the row resolved,
 * clears its body and then walks the ledger for that resolution. Settling on request holds the
 * backup slot and the exclusive sync lock throughout.
 */
#include "sync/apply/conflicts.hpp"

#include <set>
#include <tuple>

#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/apply/peer_delete.hpp"
#include "sync/apply/placement.hpp"
#include "sync/apply/trash.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/kinds.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

// The part before the first colon names the list row: `personas:p1` gives `personas`, and an item
// without a colon is returned whole.
std::string list_row_of(std::string_view item) {
    const auto colon = item.find(':');
    return std::string(colon == std::string_view::npos ? item : item.substr(0, colon));
}

void append(Changed& to, const Changed& from) { to.insert(to.end(), from.begin(), from.end()); }

// The second copy "both" makes, written as a new item.
Changed both_copy_put(const ApplyCtx& ctx, const DeviceNames& names, const ConflictRow& row) {
    const auto name = names.find(row.loser_device);
    auto [copy_id, copy] = both_copy_make(row, name != names.end() ? name->second : std::string("another device"));
    return item_put_back(ctx, ctx.device, row.kind, copy_id, std::move(copy));
}

// The library's version moves to the trash before the stored one is put back over it.
void current_to_trash(const ApplyCtx& ctx, const ConflictRow& row) {
    if (auto current = item_body_load(ctx, row.kind, row.item))
        trash_insert(ctx.db, row.kind, row.item, kWhyReplacedByOther, std::nullopt, current->body);
}

}  // namespace

// Whether a settlement may keep both versions. The reason is looked at before the kind: a deletion
// rules it out and a fork allows it, whatever the kind. List entries otherwise qualify only when
// their row is in the table below, so `personas:p1` does.
bool both_possible(std::string_view kind, std::string_view item, std::string_view reason) {
    if (reason == "deleted") return false;
    if (reason == "fork") return true;
    if (kind == "direct" || kind == "card" || kind == "vode") return true;
    if (kind == "entry") {
        static constexpr std::string_view kRows[] = {"personas",    "adventure_personas", "forge_personas",
                                                    "generators",  "prompt_configs",     "gen_configs",
                                                    "doc_styles",  "forge_notes",        "bundles"};
        const auto row = list_row_of(item);
        for (auto r : kRows)
            if (r == row) return true;
    }
    return false;
}

// Returns the copy's new item id and its body. The id is derived from the conflict's id, so making
// the copy again from the same row gives the same id, not a third item. For a conflict id starting
// `a1b2c3d4e5f6`, card `c1` becomes `c1~a1b2c3d4` and vode `v1` becomes `v1~a1b2c3d4e5f6`.
std::pair<std::string, json> both_copy_make(const ConflictRow& row, const std::string& device_name) {
    json copy = row.body;
    if (!copy.is_object()) copy = json::object();
    const std::string first8 = row.id.substr(0, 8), first12 = row.id.substr(0, 12);
    const std::string label = item_label(row.kind, row.item, row.body) + " (from " + device_name + ")";
    std::string new_id;
    if (row.kind == "card") {
        new_id = row.item + "~" + first8;
        copy["id"] = new_id;
        if (!copy["data"].is_object()) copy["data"] = json::object();
        copy["data"]["name"] = label;
        // Indexing inserts a null `metadata` when there is none, so the null branch below takes it
        // out again and the copy gains no empty key.
        json& meta = copy["data"]["metadata"];
        if (meta.is_object()) {
            if (auto ui = meta.find("char_ui_name"); ui != meta.end() && ui->is_string()) *ui = label;
        } else if (meta.is_null()) {
            copy["data"].erase("metadata");
        }
    } else if (row.kind == "vode") {
        new_id = row.item + "~" + first12;
        copy["id"] = new_id;
        copy["title"] = label;
    } else if (row.kind == "direct") {
        new_id = row.item + "~" + first12;
        copy["id"] = new_id;
    } else {
        // The element's id comes from the body and is joined to the row name: `personas:p1` with
        // body id `p1` gives `personas:p1~a1b2c3d4`. A body without a string id yields just the
        // suffix.
        std::string entry_id;
        if (auto it = copy.find("id"); it != copy.end() && it->is_string()) entry_id = it->get<std::string>();
        entry_id += "~" + first8;
        copy["id"] = entry_id;
        new_id = list_row_of(row.item) + ":" + entry_id;
    }
    return {new_id, copy};
}

nlohmann::ordered_json sync_conflicts_list(const ApplyCtx& ctx, const DeviceNames& names) {
    auto out = nlohmann::ordered_json::array();
    {
        // A version saved here since the last round was made after the conflicts it met.
        auto hold = ctx.lock.exclusive();
        conflicts_follow_saves(ctx.db);
    }
    for (const auto& row : conflict_rows_read(ctx.db, std::nullopt)) {
        const auto current = item_body_load(ctx, row.kind, row.item);
        const json here = current ? current->body : json(nullptr);
        // With `mine` set, the stored body is this device's version and the library shows the
        // other one; otherwise the sides swap. An item that does not load appears as null, and the
        // label uses `theirs` when `ours` is null.
        const json& ours = row.mine ? row.body : here;
        const json& theirs = row.mine ? here : row.body;
        const auto name = names.find(row.loser_device);
        out.push_back({{"id", row.id},
                       {"kind", row.kind},
                       {"item", row.item},
                       {"reason", row.reason},
                       {"at", row.at},
                       {"mine", row.mine},
                       {"device", name != names.end() ? name->second : row.loser_device},
                       {"label", item_label(row.kind, row.item, ours.is_null() ? theirs : ours)},
                       {"both", both_possible(row.kind, row.item, row.reason)},
                       {"ours", ours},
                       {"theirs", theirs}});
    }
    return out;
}

Changed conflict_settle(const ApplyCtx& ctx, const DeviceNames& names, const std::string& id, const std::string& choice) {
    const auto rows = conflict_rows_read(ctx.db, id);
    if (rows.empty()) throw Error("That conflict is not listed.");
    const ConflictRow& row = rows.front();
    if (row.resolved) throw Error("That conflict is settled already.");
    if ((choice != "mine" && choice != "theirs" && choice != "both") ||
        (choice == "both" && !both_possible(row.kind, row.item, row.reason)))
        throw Error("Those two can't both be kept.");
    // True when the chosen version is the stored one: `mine` on a row with `mine` set, or `theirs`
    // on a row without it. For `both` it is false, so the library's version keeps its place.
    const bool put_back = (choice == "mine" && row.mine) || (choice == "theirs" && !row.mine);

    // Every choice is a version made here after all that stands of the item, so it settles the
    // item wherever it goes: what the choice keeps (the library's version written again, or the
    // stored one put back, or a deletion), and for "both" the copy beside it.
    Changed changed;
    // False sends the stored body to the trash below, before the update clears it from the row. It
    // stays true when the body was put back or copied for `both`, and for forks, whose branch is
    // handled by its own deletion.
    bool kept_elsewhere = true;
    if (row.reason == "deleted") {
        if (put_back)
            append(changed, delete_and_record(ctx, row.kind, row.item, kWhyChoseDelete, ctx.device));
        else
            append(changed, ledger_remake(ctx, ctx.device, row.kind, row.item));
        kept_elsewhere = false;
    } else if (row.reason == "fork") {
        if (put_back) {
            current_to_trash(ctx, row);
            append(changed, item_put_back(ctx, ctx.device, row.kind, row.item, row.body));
        } else {
            append(changed, ledger_remake(ctx, ctx.device, row.kind, row.item));
        }
        // Only `both` leaves the branch standing as the second item.
        if (row.branch && (put_back || choice != "both"))
            append(changed, delete_and_record(ctx, row.kind, *row.branch, kWhyBranchDropped, ctx.device));
    } else if (put_back) {
        current_to_trash(ctx, row);
        append(changed, item_put_back(ctx, ctx.device, row.kind, row.item, row.body));
    } else if (row.reason == "restore") {
        // The other device keeps its restore until its person settles it there.
        kept_elsewhere = choice == "both";
        if (choice == "both") append(changed, both_copy_put(ctx, names, row));
    } else {
        if (choice == "both") append(changed, both_copy_put(ctx, names, row));
        append(changed, ledger_remake(ctx, ctx.device, row.kind, row.item));
        kept_elsewhere = choice == "both";
    }

    const auto now = sync_now_ms();
    if (!kept_elsewhere && !row.body.is_null())
        trash_insert(ctx.db, row.kind, row.item, kWhyNotKept, row.loser_device, row.body);
    {
        auto conn = ctx.db.lock();
        conn->prepare("UPDATE sync_conflicts SET resolved_at=?2, choice=?3, body=NULL WHERE id=?1")
            .bind_all(id, now, choice)
            .run();
    }
    append(changed, ledger_walk(ctx, ctx.device, "resolution", id));
    // The item's other open conflicts were settled with it.
    conflicts_follow_saves(ctx.db);
    return changed;
}

// Settles the conflict `id`, or goes through all the listed ones when none is given, and returns
// how many were left because `both` is not possible for them. Changes are appended to `changed`
// after each settlement, so a throw partway still leaves the caller with the earlier ones.
std::int64_t sync_conflicts_resolve(const ApplyCtx& ctx, library::BackupJob& job, const DeviceNames& names,
                                    const std::optional<std::string>& id, const std::string& choice, Changed& changed) {
    const auto claim = job.take();
    auto hold = ctx.lock.exclusive();
    conflicts_follow_saves(ctx.db);
    if (id) {
        append(changed, conflict_settle(ctx, names, *id, choice));
        return 0;
    }
    std::int64_t left = 0;
    for (const auto& row : conflict_rows_read(ctx.db, std::nullopt)) {
        // Settling one conflict settles the others of its item.
        if (const auto now = conflict_rows_read(ctx.db, row.id); now.empty() || now.front().resolved) continue;
        if (choice == "both" && !both_possible(row.kind, row.item, row.reason)) {
            ++left;
            continue;
        }
        append(changed, conflict_settle(ctx, names, row.id, choice));
    }
    return left;
}

// Settles conflicts whose two versions differ only in placement, then drops trash copies that add
// nothing to the library's current version. Returns the two counts, settled first.
std::pair<std::size_t, std::size_t> conflicts_tidy_at_unlock(const ApplyCtx& ctx) {
    std::vector<std::string> settled;
    for (const auto& row : conflict_rows_read(ctx.db, std::nullopt)) {
        if (row.reason == "fork" || row.reason == "deleted") continue;
        const auto current = item_body_load(ctx, row.kind, row.item);
        if (!current || !conflict_is_placement_only(ctx.db, row.kind, row.body, current->body, {})) continue;
        auto conn = ctx.db.lock();
        // The library's version stands, so the choice names its side: a row with `mine` set stores
        // this device's version, which makes the library's one `theirs`.
        conn->prepare("UPDATE sync_conflicts SET resolved_at=?2, choice=?3, body=NULL WHERE id=?1")
            .bind_all(row.id, sync_now_ms(), row.mine ? "theirs" : "mine")
            .run();
        settled.push_back(row.id);
    }
    for (const auto& id : settled) ledger_walk(ctx, ctx.device, "resolution", id);

    struct Copy {
        std::int64_t n;
        std::string kind, id, body;
    };
    // Collected first, so the statement and connection are released before the loop below loads
    // bodies and locks the database again.
    std::vector<Copy> copies;
    {
        auto conn = ctx.db.lock();
        auto st = conn->prepare("SELECT n, kind, id, body FROM sync_trash WHERE why IN (?1, ?2) AND kind IN ('card', 'folder_item')");
        st.bind_all(kWhyNotKept, kWhyReplacedByOther);
        while (st.step()) copies.push_back({st.get_int64(0), st.get_text(1), st.get_text(2), st.get_text(3)});
    }
    std::size_t removed = 0;
    for (const auto& c : copies) {
        const auto body = core::json_read_strict_or_discarded(c.body);
        if (body.is_discarded()) continue;
        const auto current = item_body_load(ctx, c.kind, c.id);
        if (!current) continue;
        // A copy goes when it differs from the current item only in placement or has the same body
        // key. Copies that do not parse, or whose item does not load, are kept.
        if (!conflict_is_placement_only(ctx.db, c.kind, body, current->body, {}) &&
            sync_item_body_key(c.kind, body) != sync_item_body_key(c.kind, current->body))
            continue;
        auto conn = ctx.db.lock();
        conn->prepare("DELETE FROM sync_trash WHERE n=?1").bind_all(c.n).run();
        ++removed;
    }
    return {settled.size(), removed};
}

}  // namespace ovik::sync
