#pragma once
// The JSON messages of the bridge's two sockets (on the connection's strand). A malformed message never
// takes a connection or the server down.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/bridge_core.hpp"

namespace ovik::platform::bridge {

// /ipc: {"t":"invoke","id":N,"cmd":...,"args":{...}} or with "bytes":"<base64>".
// Answers resolve / reject / channel frames on `peer` (from any thread).
void handle_page_message(Core& core, const std::shared_ptr<IpcPeer>& peer, std::string_view text);

// The same for a web view of another shell: answers are dropped once `owner` has gone;
// `unreadable_logged` keeps the log line about unreadable messages to one.
struct PageContext {
    std::weak_ptr<const void> owner;
    InvokeHandler handler;
    std::atomic<bool>* unreadable_logged = nullptr;
    // The page's {"t":"dialog"} requests, where the shell has file dialogs.
    std::function<void(const std::shared_ptr<IpcPeer>&, const nlohmann::json&)> dialog;
};
void handle_page_message(const PageContext& context, const std::shared_ptr<IpcPeer>& peer, std::string_view text);

// /platform: window events, shell events and the {"t":"windows"} query; `reply` sends a
// frame back on the same connection.
void handle_platform_message(Core& core, std::string_view text, const std::function<void(Frame)>& reply);

// The integer member `key` of a message, when it is one that fits an int.
std::optional<int> int_member(const nlohmann::json& msg, const char* key);

}  // namespace ovik::platform::bridge
