// The picture route's own reading of a card picture: the card index's picture key, then the
// stored picture (opened with the vault key when sealed). The library's own reader replaces
// this once it exists.
#include "multiplayer/card_picture.hpp"

#include "db/connection.hpp"
#include "media/image_sniff.hpp"
#include "media/image_store.hpp"

namespace ovik::multiplayer {

std::optional<std::string> card_picture(media::ImagesDir& images, vault::Vault& vault, db::Db& db, const std::string& card_id) {
    std::optional<std::string> key;
    {
        auto conn = db.lock();
        auto st = conn->prepare("SELECT image FROM cards WHERE id=?1");
        st.bind_all(card_id);
        if (!st.step()) return std::nullopt;
        key = st.get_text_opt(0);
    }
    if (!key || key->empty()) return std::nullopt;
    auto bytes = media::image_read(images, vault, *key);
    if (!bytes) return std::nullopt;
    return media::data_uri_build(media::image_mime_sniff(*bytes), *bytes);
}

}  // namespace ovik::multiplayer
