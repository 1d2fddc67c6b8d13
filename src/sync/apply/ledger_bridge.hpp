#pragma once
// The ledger and roster operations the apply, trash and conflict steps use, in the forms they
// need them: each is a short call into the ledger's or the group's own modules.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "sync/apply/apply_types.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/lists.hpp"
#include "sync/ledger/scan.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

using LoadedBody = ItemBody;
// Work that goes into the transaction of a write, on its connection (an arrived version's
// ledger row, so no stop after that write leaves it looking like a change made here).
using InCommit = std::function<void(db::Connection&)>;
// The item's body as the ledger reads it, or none when the item is not here; a file in `known`
// is taken from there instead of read.
std::optional<LoadedBody> item_body_load(const ApplyCtx& ctx, std::string_view kind, std::string_view id,
                                         const KnownDocs* known = nullptr);

// The ledger row, or none.
std::optional<Entry> ledger_row_of(db::Db& db, std::string_view kind, std::string_view id);
// One transaction: each row recorded with what stands beside it (sync_apply_commit): `taken` as
// its sender holds it, `made` left to be announced as local changes are; with `writes_done`,
// the record of the files the batch wrote dropped (library::restore_writes_clear).
void apply_commit(db::Db& db, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made, bool writes_done);
// The rows of apply_commit on a connection the caller holds, inside its transaction.
void apply_rows_on(db::Connection& conn, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made);
// That record dropped on its own, when the batch's ledger commit did not run.
void writes_record_drop(db::Db& db);
// The files that record names written once more, and the record dropped when they all were
// (library::restore_writes_settle); a failure is logged, never thrown.
void writes_record_settle(db::Db& db) noexcept;
void heads_store(db::Db& db, const std::vector<HeadRecord>& heads);

// Sets (body) or removes (none) entries of one list row, writing the setting once; `also` runs
// in that write's transaction. Whether the setting was written (not when it is not here).
bool list_entries_put(const ApplyCtx& ctx, const ListRow& row, const std::vector<ListPatch>& patches,
                      const InCommit& also = {});

// A card's picture file, its plain bytes (none when missing or not opening), and the art body.
std::string art_path(const ApplyCtx& ctx, std::string_view card_id);
std::optional<core::Bytes> art_read(const ApplyCtx& ctx, const std::string& path);
nlohmann::json art_body(std::string_view card_id, std::string_view mime, const core::Bytes& bytes);

using Changed = std::vector<ItemKey>;
// Each recording below holds the vault's lock exclusively and its scan lock.
// Records whatever happened to one item as this device's change (a deletion when it is gone).
Changed ledger_touch(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id);
// Records the item's current state as this device's change.
Changed ledger_walk(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id);
// A version made here of what the library shows, its content unchanged, after all that stands
// (a choice that keeps the library's version settles every other one); the pairs recorded.
Changed ledger_remake(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id);
// A body put back from the trash becomes the item's next live version.
void ledger_restore_rows(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id,
                         const nlohmann::json& body);
// A settings row saved here: its list entries recorded, removals as deletions.
Changed settings_reconcile(const ApplyCtx& ctx, const std::string& device, const std::string& key);
// Records local changes of those kinds; the caller holds the vault's lock exclusively.
void ledger_scan_held(const ApplyCtx& ctx, const std::vector<std::string>& kinds);
// Records local changes of a batch's items before it is merged: the whole of each kind whose
// database moved since its changes were last known recorded, else only the batch's own items
// of it. The caller holds the vault's lock exclusively.
void ledger_scan_batch(const ApplyCtx& ctx, const std::vector<std::string>& kinds, const std::vector<ItemKey>& items);
// After an apply's commit under the same hold: the kinds' changes are all recorded again when
// `were_recorded` (the apply's own writes are in the ledger), else nothing is known of them.
void ledger_mark_recorded(const ApplyCtx& ctx, const std::vector<std::string>& kinds, bool were_recorded);

// Whether a `device` body reads as a sync group member record.
bool device_body_reads(const nlohmann::json& body);
// Puts the members into the roster, a member with the same device id replaced.
void roster_put(const ApplyCtx& ctx, const std::vector<nlohmann::json>& bodies, const InCommit& also = {});

}  // namespace ovik::sync
