#include "media/commands.hpp"

#include "ipc/command_table.hpp"
#include "media/image_commands.hpp"

namespace ovik::media {

void register_commands(ipc::CommandTable& t) {
    t.async("image_get", image_get, {"key", "mime"});
    t.async("image_set", image_set, {"key", "dataUri", "encrypt"});
    t.async("image_delete", image_delete, {"key"});
    t.sync("images_move", images_move, {"oldDir", "newDir"});
}

}  // namespace ovik::media
