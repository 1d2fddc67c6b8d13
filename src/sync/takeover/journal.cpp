#include "sync/takeover/journal.hpp"

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"

namespace ovik::sync {
namespace {

// A record of sixteen short texts nests nowhere; a deeper file is not a journal.
constexpr int kJournalDepth = 4;
// Sixteen paths and names; anything far larger was not written by journal_write.
constexpr std::size_t kJournalMaxBytes = 1024 * 1024;

std::string json_string(const std::string& value) {
    try {
        return nlohmann::json(value).dump();
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace

std::string journal_encode(const Journal& journal) {
    std::string out = "{";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            auto put = [&](const auto& fd) {
                if (!first) out += ',';
                first = false;
                out += "\n  ";
                out += json_string(std::string(fd.name));
                out += ": ";
                out += json_string(journal.*fd.member);
            };
            (put(f), ...);
        },
        ipc::Record<Journal>::fields);
    out += "\n}";
    return out;
}

Journal journal_decode(std::string_view text) {
    // The parser would skip a byte-order mark; a journal never starts with one.
    if (text.starts_with("\xEF\xBB\xBF")) throw Error("the journal starts with a byte-order mark");
    const nlohmann::json value = core::json_read_strict(text, core::JsonRepeats::Refuse, kJournalDepth);
    try {
        return ipc::decode_record<Journal>(value);
    } catch (const ipc::DecodeError& e) {
        throw Error(e.what());
    }
}

void journal_write(const std::string& path, const Journal& journal) {
    core::write_atomic(path, std::string_view(journal_encode(journal)));
}

std::optional<Journal> journal_read(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_small_file_errno(path, bytes, kJournalMaxBytes) != 0) return std::nullopt;
    try {
        return journal_decode(core::json_text(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ovik::sync
