// The export's cards: each card's record (its document with the library's filing in "org"),
// its picture, and its snapshots when at least one opens.
#include <fmt/format.h>

#include "backup/export_plan.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "media/image_store.hpp"
#include "storage/card_assets.hpp"
#include "vault/crypto.hpp"

namespace ovik::backup {
namespace {

// The card's sealed snapshots, newest first, from the snapshot connection; one that cannot be
// read or opened is left out ("vault is locked" passes through).
nlohmann::json card_snaps_read(db::Connection& snap, const vault::Vault& vault, const std::string& id) {
    nlohmann::json snaps = nlohmann::json::array();
    auto st = snap.cached("SELECT ts, blob FROM card_snapshots WHERE card_id=?1 ORDER BY id DESC");
    st->bind(1, id);
    while (st->step()) {
        std::int64_t ts;
        std::string b64;
        try {
            ts = st->get_int64(0);
            b64 = st->get_text(1);
        } catch (const std::exception&) {
            continue;
        }
        Bytes sealed;
        try {
            auto d = core::base64_decode(b64);
            if (!d) continue;
            sealed = std::move(*d);
        } catch (const std::exception&) {
            continue;
        }
        Bytes opened;
        try {
            opened = vault::open_with_vault_key(vault, sealed);
        } catch (const vault::VaultLocked&) {
            throw;
        } catch (const std::exception&) {
            continue;
        }
        snaps.push_back({{"ts", ts}, {"value", as_text(opened)}});
    }
    return snaps;
}

// The record entry's text, rebuilt from the pinned file when the entry is reached.
std::string card_record_text(const vault::Vault& vault, const std::string& pinned, const CardRow& row, const std::string& key,
                             bool has_picture) {
    const Bytes opened = open_pinned(vault, pinned);
    nlohmann::json d = core::json_read_strict(core::json_text(opened), core::JsonRepeats::LaterWins);
    if (d.is_null()) d = nlohmann::json::object();
    nlohmann::json org = d.contains("org") && d["org"].is_object() ? d["org"] : nlohmann::json::object();
    std::string notes;
    if (row.notes) notes = *row.notes;
    else if (org.contains("notes") && org["notes"].is_string()) notes = org["notes"].get<std::string>();
    org["folder_id"] = row.folder_id ? nlohmann::json(*row.folder_id) : nlohmann::json(nullptr);
    org["favorite"] = row.favorite;
    org["tags"] = row.tags;
    org["notes"] = notes;
    d["org"] = std::move(org);
    // nlohmann::json keeps members sorted by name at every depth, as the format asks.
    nlohmann::json r = {{"card", std::move(d)},
                        {"created_at", row.created_at},
                        {"folder_id", row.folder_id ? nlohmann::json(*row.folder_id) : nlohmann::json(nullptr)},
                        {"image", has_picture ? nlohmann::json("cards/" + key + ".img") : nlohmann::json(nullptr)},
                        {"imageMime", has_picture ? nlohmann::json(*row.image) : nlohmann::json(nullptr)},
                        {"updated_at", row.updated_at}};
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The card's picture entry, when its file reads; true when one was planned.
bool plan_card_picture(ExportPlan& plan, const CardRow& row, const std::string& key) {
    if (!row.image) return false;
    const std::string path = plan.ctx.images_dir + "/" + media::image_file_stem(row.id) + ".img";
    auto pic = picture_read(plan.vault, path);
    if (!pic.bytes) return false;
    PlannedEntry e{.name = "cards/" + key + ".img", .stored = true};
    const std::uint64_t n = pic.bytes->size();
    plan.picture_source(e, path, pic);
    e.before = plan.take_pending();
    e.after = [progress = plan.progress, n] { progress->bytes += n; };
    plan.zip.add(std::move(e));
    return true;
}

void plan_card(ExportPlan& plan, const CardRow& row, db::Connection& snap) {
    auto read = backup_blob_read(plan.ctx.db, plan.vault, "cards", row.id, row.blob_path);
    if (!read.bytes) {
        if (read.failure) plan.skipped.push_back(fmt::format("card {}: {}", row.name, *read.failure));
        plan.tick(0);
        return;
    }
    // One strict parse: its failure names the fault. A document that is not an object
    // cannot carry its org member, so it is skipped as unparsable too.
    nlohmann::json doc;
    std::string reason;
    try {
        doc = core::json_read_strict(core::json_text(*read.bytes), core::JsonRepeats::LaterWins);
        if (!(doc.is_object() || doc.is_null())) reason = "not a JSON object";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!reason.empty()) {
        plan.skipped.push_back(fmt::format("card {}: {}", row.name, reason));
        plan.tick(0);
        return;
    }
    const std::string key = entry_key(row.id);
    if (plan.name_taken("cards/" + key + ".json")) {
        plan.skipped.push_back(fmt::format("card {}: {}", row.name, kNameTaken));
        plan.tick(0);
        return;
    }
    const bool has_picture = plan_card_picture(plan, row, key);
    for (const auto& k : storage::card_asset_keys(doc)) plan.image_map[k] = "application/octet-stream";
    plan.counts["cards"] += 1;
    const std::string pinned = plan.pins.pin(row.blob_path);
    auto record_len = std::make_shared<std::uint64_t>(0);
    PlannedEntry rec{.name = "cards/" + key + ".json"};
    rec.before = plan.take_pending();
    rec.build = [&vault = plan.vault, pinned, row, key, has_picture, record_len] {
        std::string text = card_record_text(vault, pinned, row, key, has_picture);
        *record_len = text.size();
        return text;
    };
    // Snapshots: planned when at least one opens now; rebuilt from the same read transaction.
    auto after = [progress = plan.progress, record_len] { progress_tick(*progress, *record_len); };
    if (card_snaps_read(snap, plan.vault, row.id).empty()) {
        rec.after = after;
        plan.zip.add(std::move(rec));
        return;
    }
    plan.zip.add(std::move(rec));
    PlannedEntry s{.name = "snapshots/" + key + ".json"};
    s.build = [snap = &snap, &vault = plan.vault, id = row.id] {
        nlohmann::json r = {{"card_id", id}, {"snaps", card_snaps_read(*snap, vault, id)}};
        return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    s.after = after;
    plan.zip.add(std::move(s));
}

}  // namespace

void plan_cards(ExportPlan& plan, const std::vector<CardRow>& cards, db::Connection& snap) {
    plan.stage("cards", cards.size());
    for (const CardRow& row : cards) plan_card(plan, row, snap);
}

}  // namespace ovik::backup
