#pragma once
// What a phone may do through the command relay: fixed tables, never the page's or the
// client's choice; everything not listed is refused. Pure.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::remote {

enum class Gate { Allowed, SettingRefused, CommandRefused };

bool remote_settings_key_allowed(const std::string& key);
Gate rpc_gate(const std::string& cmd, const nlohmann::json& args);
// An unknown command counts as writing.
bool remote_cmd_writes(const std::string& cmd);
// "card:", "vode:" or "book:" and the item's id, or "shared".
std::string lease_key(const std::string& cmd, const nlohmann::json& args);
// The top-level text `id` of the JSON document held as text in `args[member]`.
std::optional<std::string> json_arg_id(const nlohmann::json& args, const std::string& member);

}  // namespace ovik::remote
