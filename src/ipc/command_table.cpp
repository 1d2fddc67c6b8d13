/*
 * Holds the non-template half of the command table: finding arguments in a call's payload, parsing
 * key lists, and storing entries by name. Registration goes through parse_keys and insert; at call
 * time take() uses find_arg and decode_channel, whose errors share the wording of invalid_args.
 */
#include "ipc/command_table.hpp"

#include <algorithm>

namespace ovik::ipc {
namespace detail {

std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view description) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += cmd;
    out += "`: ";
    out += description;
    return out;
}

// The pointer refers into the call's payload and must not outlive it. Null is returned for an
// absent optional key alone; a key present with a JSON null gives a pointer to that null. A
// raw-bytes payload throws even for an optional key.
const Json* find_arg(const CallContext& ctx, const ArgKey& key) {
    const Json* object = std::get_if<Json>(&ctx.payload);
    if (object == nullptr) {
        throw Error(invalid_args(ctx.cmd, key.name,
                                 "command " + std::string(ctx.cmd) + " expected a value for key " + key.name +
                                     " but the IPC call used a bytes payload"));
    }
    if (object->is_object()) {
        auto it = object->find(key.name);
        if (it != object->end()) return &*it;
    }
    if (key.optional) return nullptr;
    throw Error(invalid_args(ctx.cmd, key.name,
                             "command " + std::string(ctx.cmd) + " missing required key " + key.name));
}

Channel decode_channel(const CallContext& ctx, const ArgKey& key) {
    const Json* value = find_arg(ctx, key);
    if (value != nullptr && value->is_object()) {
        auto it = value->find("__channel");
        // Signed storage is accepted when not negative, so the conversion to an unsigned id cannot
        // wrap. {"__channel": 7} gives id 7.
        if (it != value->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
            return Channel(it->get<std::uint64_t>(), ctx.channels);
    }
    throw Error(invalid_args(ctx.cmd, key.name,
                             value == nullptr ? "missing channel" : "invalid type: " + json_kind(*value) + ", expected a channel"));
}

std::vector<ArgKey> parse_keys(std::initializer_list<std::string_view> keys) {
    std::vector<ArgKey> out;
    for (std::string_view k : keys) {
        const bool optional = k.ends_with('?');
        if (optional) k.remove_suffix(1);
        out.push_back(ArgKey{std::string(k), optional});
    }
    return out;
}

}  // namespace detail

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    return it == entries_.end() ? nullptr : &it->second;
}

// Sorted by name because the hash map's order is unspecified. The pointers survive later
// insertions, since rehashing does not move elements.
std::vector<const CommandEntry*> CommandTable::entries() const {
    std::vector<const CommandEntry*> out;
    for (const auto& [name, entry] : entries_) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
    return out;
}

void CommandTable::insert(CommandEntry entry) {
    // Copied first because the entry is moved from in the next statement, while the name is still
    // needed as key and in the error. A duplicate leaves the first entry in place.
    std::string name = entry.name;
    if (!entries_.emplace(name, std::move(entry)).second) throw std::logic_error("command registered twice: " + name);
}

}  // namespace ovik::ipc
