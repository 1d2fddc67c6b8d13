#pragma once
// Reading a backup archive into the staging folder and committing it: the manifest, the folder
// tree, cards with their pictures and history, chats, sessions, stories, lorebooks and the
// image map, then the one-transaction commit. Sync runs the same worker on its in-memory batch.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/archive_reader.hpp"
#include "backup/job.hpp"
#include "backup/restore_commit.hpp"
#include "core/crypto.hpp"
#include "media/images_dir.hpp"

namespace ovik::backup {

struct ExtensionOutcome {
    std::string name;
    std::string outcome;
};

struct BackupRestoreResult {
    nlohmann::json settings = nlohmann::json::object();
    std::uint64_t folders = 0, cards = 0, chats = 0, worldbooks = 0, forge_sessions = 0, stories = 0, images = 0;
    std::vector<std::string> skipped;
    std::vector<ExtensionOutcome> extensions;
    std::vector<std::string> ext_storage_skipped;

    nlohmann::ordered_json to_json() const;
};

// Installs one extension package from the archive: "installed", "exists" or the failure text.
using PackageRestore = std::function<std::string(const core::Bytes& package, const std::optional<core::Bytes>& attestation)>;

struct RestoreOptions {
    const media::ImagesDir* images = nullptr;  // the image store's folders (home kinds)
    PackageRestore packages;                   // none: the extension step is left out
    CommitHook hook;
};

// `progress` carries op "restore". Fails with the Part's texts; nothing is committed then.
BackupRestoreResult restore_archive(const JobContext& ctx, const ArchiveReader& zip, const std::string& staging,
                                    Progress& progress, const RestoreOptions& options);

// Sync's batch: an archive in memory whose manifest sets `sync`; no extension step. With no
// `staging` folder the same reading stages its rows and files in memory and
// restore_commit_direct commits them (`hook` sees its steps); with one, the files are staged
// there (the rows still in memory) and committed as a restore is, which costs less for large
// files (written once, not also kept in the database until they are).
// `docs`, when given, gets each document file the batch wrote (its path) with the document
// sealed into it, so the caller can prove what arrived without reading the files back. With
// `left`, the direct commit leaves the flush of its files and their record to the caller
// (restore_commit_direct).
// `parsed`, when given, holds the caller's own trees of some document entries (by entry name),
// each the value its entry's text was written from: those are read from there, not parsed again,
// and instead of going into `docs` each tells the file it was staged for (`staged_at`).
// `last` runs last inside the commit's transaction (restore_commit, restore_commit_direct).
using StagedDocs = std::unordered_map<std::string, nlohmann::json>;
struct ParsedEntry {
    const nlohmann::json* tree = nullptr;
    std::string staged_at;  // empty until the worker has staged the document
};
using ParsedEntries = std::unordered_map<std::string, ParsedEntry>;
BackupRestoreResult restore_stage_sync(const JobContext& ctx, const ArchiveReader& zip, const std::string& staging,
                                       const media::ImagesDir* images = nullptr, const CommitHook& hook = {},
                                       StagedDocs* docs = nullptr, WrittenFiles* left = nullptr,
                                       ParsedEntries* parsed = nullptr, const CommitLast& last = {});

// The stated sizes of every entry a restore stages, summed.
std::uint64_t restore_bytes_needed(const ArchiveReader& zip);

// A chat's first and last message times in seconds.
std::optional<std::pair<std::int64_t, std::int64_t>> vode_message_times(const nlohmann::json& chat);

}  // namespace ovik::backup
