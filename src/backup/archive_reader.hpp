#pragma once
// Reading a backup archive: opened read-only with libzip's consistency checks (or from a
// buffer), entries found by exact name, refused by stated size before anything is read, and
// read with at most that size plus one byte, so an entry that holds more than it states fails.
// libzip's CRC check gives the read error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::backup {

inline constexpr std::uint64_t kEntryLimit = 1ull << 30;

// True when the file starts with the zip local-header signature. Fails with the system's text.
bool backup_is_archive(const std::string& path);

class ArchiveReader {
public:
    // "backup_incomplete" when the archive does not open.
    explicit ArchiveReader(const std::string& path);
    // An archive held in memory (sync's batches); the bytes must outlive the reader.
    ArchiveReader(const void* data, std::size_t size);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    std::vector<std::string> names() const;
    // Nothing when there is no such entry; "{name} is too large" over 1 GiB; "{name}: {error}"
    // when it cannot be read or holds more or less than it states.
    std::optional<std::string> read(const std::string& name) const;
    std::optional<std::uint64_t> stated_size(const std::string& name) const;
    // "manifest.json" read and parsed (depth-limited); "backup_incomplete" when it is missing
    // or does not parse.
    nlohmann::json manifest() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// JSON from an archive: depth-limited; nothing when it does not parse.
std::optional<nlohmann::json> archive_json(std::string_view text);

// The legacy single-file backup, parsed whole; "backup_not_backup" when it is not JSON or not a
// backup (neither a non-null `ovik_backup` nor a `cards` array).
nlohmann::json legacy_backup_read(const std::string& path);

}  // namespace ovik::backup
