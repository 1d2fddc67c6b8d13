#pragma once
// The receiving half of picture sync: a pass over the content box of one transport keeps each
// peer's newest inventory and joins the parts of the uploads into pictures, which the picture
// writer stores in the image store (and, for a card's own picture, names in the card's row).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/pictures/pics_registers.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// (kind, id): ("card", id) when a picture also set a card's image, else ("picture", key).
using PicChange = std::pair<std::string, std::string>;

// Runs one write of the pass under the round's storage guard (the backup slot, the same vault).
using StorageGuard = std::function<void(const std::function<void()>&)>;

struct PicsStore {
    db::Db& db;
    vault::Vault& vault;
    media::ImagesDir& images;
};

struct PicsPass {
    std::vector<PicChange> changes;
    // Set when an upload's parts did not decode: that upload was passed over, the rest written.
    bool damaged = false;
};

// A picture object ({name, b64, card, mime, missing}) into the store; none when there is
// nothing to do. "a damaged picture" when its base64 does not decode.
std::optional<PicChange> sync_pics_write_picture(const PicsStore& store, const nlohmann::json& picture);

// The pass over `transport`'s content box of the group.
PicsPass sync_pics_apply_parts(const PicsStore& store, const SyncGroupKeys& keys, const std::string& device,
                               SyncTransport& transport, PicsPending& pending, const StorageGuard& guard);

// Sets the card's image type only while it has none.
void card_image_if_empty(db::Db& db, const std::string& card, const std::string& mime);

}  // namespace ovik::sync
