/*
 * Turns the gateway task's events into changes of the shared Discord status and announces the
 * results. Each event method builds a small change and gives it to apply, which passes it with the
 * task's epoch to Discord::update and emits only when a copy comes back. The two JSON helpers let
 * malformed or missing fields become empty values instead of exceptions.
 */
#include "discord/status_updates.hpp"

namespace ovik::discord {

std::optional<std::uint64_t> json_u64(const nlohmann::json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // An integer built in code from a signed value is not flagged unsigned: 5 passes here, while
    // -1 and a float such as 5.0 give nothing.
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> json_nonempty_str(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
}

void emit_status(ipc::EventSink& events, const DiscordStatus& status) {
    try {
        events.emit(kStatusEvent, to_json(status));
    } catch (...) {
        // A status that cannot be sent is dropped.
    }
}

void discord_stop(Discord& discord, ipc::EventSink& events) { emit_status(events, discord.stop()); }

void StatusUpdates::apply(const std::function<void(DiscordStatus&)>& change) {
    // The event carries the copy that update returned, so a dropped change sends nothing.
    if (auto copy = discord_.update(epoch_, change)) emit_status(events_, *copy);
}

void StatusUpdates::connecting() {
    apply([](DiscordStatus& s) { s.state = "connecting"; });
}

void StatusUpdates::retrying() {
    apply([](DiscordStatus& s) { s.last_error = kRetryingText; });
}

void StatusUpdates::ready(const nlohmann::json& d) {
    const nlohmann::json user = d.is_object() && d.contains("user") ? d["user"] : nlohmann::json();
    const nlohmann::json app = d.is_object() && d.contains("application") ? d["application"] : nlohmann::json();
    auto name = json_nonempty_str(user, "global_name");
    // A null or empty global_name falls back to the username.
    if (!name) name = json_nonempty_str(user, "username");
    const auto id = json_nonempty_str(user, "id");
    const auto app_id = json_nonempty_str(app, "id");
    apply([&](DiscordStatus& s) {
        s.state = "connected";
        s.bot_id = id;
        s.bot_name = name;
        s.application_id = app_id;
        // A new session starts with no guilds and guild_add fills the list again; resumed() leaves
        // it alone because the old session goes on.
        s.guilds.clear();
        s.last_error.reset();
    });
}

void StatusUpdates::resumed() {
    apply([](DiscordStatus& s) {
        s.state = "connected";
        s.last_error.reset();
    });
}

void StatusUpdates::guild_add(const std::string& id, const std::string& name) {
    apply([&](DiscordStatus& s) {
        // Removing the id first makes a repeated add replace the entry, so a rename shows and no
        // id is listed twice.
        std::erase_if(s.guilds, [&](const DiscordGuild& g) { return g.id == id; });
        s.guilds.push_back({id, name});
    });
}

void StatusUpdates::guild_remove(const std::string& id) {
    apply([&](DiscordStatus& s) { std::erase_if(s.guilds, [&](const DiscordGuild& g) { return g.id == id; }); });
}

void StatusUpdates::stopped(const std::optional<std::string>& reason) {
    apply([&](DiscordStatus& s) {
        s.state = "off";
        s.guilds.clear();
        s.bot_id.reset();
        s.bot_name.reset();
        s.application_id.reset();
        // Assigned even when empty, so a stop without a reason clears an older error.
        s.last_error = reason;
    });
}

}  // namespace ovik::discord
