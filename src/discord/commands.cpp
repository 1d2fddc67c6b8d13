/*
 * Binds the Discord command names to the functions that carry them out. Plain functions such as
 * `discord_status` go through `sync`, the coroutine `discord_set_token` through `async`.
 */
#include "discord/commands.hpp"

#include "discord/bridge_commands.hpp"
#include "discord/identity_commands.hpp"
#include "discord/post.hpp"
#include "ipc/command_table.hpp"

namespace ovik::discord {

void register_commands(ipc::CommandTable& t) {
    t.sync("discord_status", discord_status);
    // The braces name the page's own arguments, here the trailing `channels`; the references to
    // the application's objects are not listed.
    t.sync("discord_connect", discord_connect, {"channels"});
    t.sync("discord_disconnect", discord_disconnect);
    t.async("discord_set_token", discord_set_token, {"token"});
    t.sync("discord_clear_token", discord_clear_token);
    t.sync("discord_token_info", discord_token_info_cmd);

    t.async("discord_channels", discord_channels);
    t.async("discord_channel_identity", discord_channel_identity, {"channelId", "name", "avatar?", "key"});
    t.async("discord_server_identity", discord_server_identity, {"guildId", "nick", "avatar?", "key"});
    t.sync("discord_identity_state", discord_identity_state);

    t.async("discord_post", discord_post, {"channelId", "content", "replyTo?", "webhook?", "mention?", "image?"});
    t.async("discord_typing", discord_typing, {"channelId"});
}

}  // namespace ovik::discord
