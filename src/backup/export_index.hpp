#pragma once
// The first step of an export: a read-only snapshot connection to the vault's database and
// the index rows read through it (cards, documents, folders and their filings).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/job.hpp"
#include "db/connection.hpp"

namespace ovik::backup {

struct CardRow {
    std::string id, name, blob_path;
    std::optional<std::string> folder_id, image, notes;
    std::int64_t created_at = 0, updated_at = 0;
    bool favorite = false;
    std::vector<std::string> tags;
};

struct ItemRow {
    std::string id;
    std::optional<std::string> name;
    std::string blob_path;
};

struct ExportIndex {
    std::unique_ptr<db::Connection> snap;
    std::vector<CardRow> cards;
    std::vector<std::vector<ItemRow>> items;  // one list per document kind, in kDocumentKinds' order
    nlohmann::json folder_items = nlohmann::json::array();
    nlohmann::json folders = nlohmann::json::array();        // the card folders
    nlohmann::json folders_other = nlohmann::json::array();  // lorebook, generator and style folders
};

// Opens the snapshot, reads the index in one read transaction and keeps that transaction open
// only where the journal is WAL (elsewhere a reader would block the program's writers).
// Fails with "db not initialized" or the opening's text.
ExportIndex export_index_read(const JobContext& ctx);

// Ends the snapshot's read transaction, if one is open.
void export_index_release(db::Connection& snap);

}  // namespace ovik::backup
