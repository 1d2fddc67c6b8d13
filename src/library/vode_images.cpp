/*
 * Builds the picture gallery by reading chat documents, since the index rows do not list pictures.
 * The index gives the chats and the fallback values, each document is opened and its messages
 * walked down to the image variants, and one row is added per variant whose file exists. The rows
 * of all chats are then sorted together by message time.
 */
#include "library/vode_images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::library {

namespace {

using Json = nlohmann::json;

struct VodeIndexRow {
    std::string id;
    std::string card_id;
    std::string title;
    std::string blob_path;
    std::int64_t updated_at = 0;
};

// The EXISTS test leaves out chats whose card is gone. The rows are copied out, so the database
// lock ends with this function and is not held while documents are read. The newest-first order
// also settles ties in the final sort.
std::vector<VodeIndexRow> gallery_vodes(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT id, card_id, title, blob_path, updated_at FROM chats WHERE EXISTS (SELECT 1 FROM cards WHERE "
        "cards.id = chats.card_id) ORDER BY updated_at DESC");
    std::vector<VodeIndexRow> rows;
    while (stmt->step())
        rows.push_back({stmt->get_text(0), stmt->get_text(1), stmt->get_text_opt(2).value_or(""), stmt->get_text(3),
                        stmt->get_int64(4)});
    return rows;
}

// The id becomes part of a file name, so only hex digits and dashes pass: "3f-A0" is accepted,
// while "../x" fails at its first dot and cannot lead out of the folder.
bool picture_id_ok(const std::string& id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

std::optional<std::int64_t> int64_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

// A missing field and one of another type end the same way: a width of "512" (text) or 512.0 (a
// float) gives the fallback.
std::int64_t int64_field(const Json& obj, const char* name, std::int64_t fallback) {
    auto it = obj.find(name);
    if (it == obj.end()) return fallback;
    return int64_of(*it).value_or(fallback);
}

std::string text_field(const Json& obj, const char* name, std::string fallback) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Follows symbolic links. A directory, a missing file or a failed stat gives false.
bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each level checks its own shape and skips only itself: a bad variant costs that variant, a bad
// message its pictures, and a document that does not open or parse the whole chat.
void collect(const VodeIndexRow& vode, const vault::Vault& vault, const std::string& folder,
             std::vector<VodeImageRow>& out) {
    const auto text = vault::blob_read_open(vault, vode.blob_path);
    if (!text) return;
    const Json doc = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
    if (!doc.is_object()) return;
    auto messages = doc.find("messages");
    if (messages == doc.end() || !messages->is_array()) return;
    for (const auto& msg : *messages) {
        if (!msg.is_object()) continue;
        // The row's time is multiplied by 1000 to match the unit of `ts`: an `updated_at` of 5
        // stands in as 5000. All variants of one message share this value.
        const std::int64_t ts = int64_field(msg, "ts", vode.updated_at * 1000);
        auto image = msg.find("image");
        if (image == msg.end() || !image->is_object()) continue;
        auto variants = image->find("variants");
        if (variants == image->end() || !variants->is_array()) continue;
        for (const auto& v : *variants) {
            if (!v.is_object()) continue;
            const std::string id = text_field(v, "id", "");
            if (!picture_id_ok(id)) continue;
            if (!regular_file(folder + "/chatimg_" + id + ".img")) continue;
            out.push_back({id, text_field(v, "mime", "image/png"), text_field(v, "prompt", ""),
                           int64_field(v, "width", 0), int64_field(v, "height", 0), vode.id, vode.card_id, vode.title,
                           ts});
        }
    }
}

}  // namespace

std::vector<VodeImageRow> vode_images_list(media::ImagesDir& images, vault::Vault& vault, db::Db& db) {
    const std::string folder = media::images_dir(images);
    const auto vodes = gallery_vodes(db);
    std::vector<VodeImageRow> rows;
    for (const auto& vode : vodes) collect(vode, vault, folder, rows);
    // Stable, so equal times keep their collected order. Two variants at 900 and one at 950 come
    // out as the 950 first, then the two in document order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.msg_ts > b.msg_ts; });
    return rows;
}

}  // namespace ovik::library
