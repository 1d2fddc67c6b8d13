#pragma once
// Text entries of a zip archive held in memory (DOCX, ODT, EPUB); nothing is written to disk.
// Each entry is read through a 64 MiB limit, and one archive inflates at most 256 MiB in all,
// so an archive of many entries cannot make the work unbounded.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct zip zip_t;

namespace ovik::extract {

inline constexpr std::uint64_t kEntryReadLimit = 64ull << 20;
inline constexpr std::uint64_t kArchiveInflateLimit = 256ull << 20;

class ZipText {
public:
    // Throws ovik::Error with the archive reader's description when the bytes are no archive.
    explicit ZipText(std::span<const std::uint8_t> bytes);
    ~ZipText();
    ZipText(const ZipText&) = delete;
    ZipText& operator=(const ZipText&) = delete;

    std::vector<std::string> names() const;
    // The entry's first 64 MiB as UTF-8 text. Throws "{name} not found in archive" for a missing
    // or unopenable entry, the reader's description for a read fault, and
    // "stream did not contain valid UTF-8".
    std::string entry_text(const std::string& name);
    // Whether the archive's inflate budget is spent.
    bool spent() const { return inflated_ >= kArchiveInflateLimit; }

private:
    std::vector<std::uint8_t> bytes_;
    zip_t* archive_ = nullptr;
    std::uint64_t inflated_ = 0;
};

}  // namespace ovik::extract
