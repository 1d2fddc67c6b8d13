#pragma once
// Writes a backup archive with libzip, which pulls every entry from its source only inside
// zip_close: each planned entry opens its file (or builds its bytes) when it is reached, so one
// item is in memory at a time. The archive goes straight into the given file through a 1 MiB
// buffer, so no temporary file is named. Every entry states its size (no ZIP64 extra) and carries
// the fixed DOS time 1980-01-01 00:00.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovik::backup {

struct PlannedEntry {
    std::string name;
    bool stored = false;  // method 0; deflate level 6 otherwise
    // A plain file streamed as it is (its size taken when planned) ...
    std::optional<std::string> file;
    std::uint64_t file_size = 0;
    // ... or the entry's bytes, built when the entry is reached.
    std::function<std::string()> build;
    // Run when the entry is reached, before its bytes are taken, and after they were written;
    // what these throw fails the archive with its text.
    std::function<void()> before;
    std::function<void()> after;
};

class ArchiveWriter {
public:
    // Creates (or truncates) `path`, mode 0600. Fails with the system's text.
    explicit ArchiveWriter(const std::string& path);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    void add(PlannedEntry entry);
    // Writes every entry, the central directory, and flushes the file to disk. `cancelled` is
    // asked between pieces (libzip's cancel callback). Fails with the first callback's text, or
    // the zip writer's.
    void close(std::function<bool()> cancelled = {});

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::backup
