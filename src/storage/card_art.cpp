#include "storage/card_art.hpp"

#include "core/crypto.hpp"
#include "core/file_read.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {

std::optional<std::string> card_image_get(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id) {
    const std::string folder = media::images_dir(images);
    std::optional<std::string> mime;
    {
        auto conn = db.lock();
        try {
            auto stmt = conn->cached("SELECT image FROM cards WHERE id=?1");
            stmt->bind_all(id);
            if (stmt->step()) mime = stmt->get_text_opt(0);
        } catch (const std::exception&) {
            mime.reset();
        }
    }
    if (!mime || mime->empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::string path;
    try {
        path = media::image_variant_path(folder, id, media::kPictureExt);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (core::read_file_errno(path, bytes) != 0) return std::nullopt;
    if (core::looks_sealed(bytes)) bytes = vault::open_with_vault_key(vault, bytes);
    return media::data_uri_build(*mime, bytes);
}

}  // namespace ovik::storage
