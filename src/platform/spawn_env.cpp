#include "platform/spawn_env.hpp"

#include "platform/audio_session.hpp"

extern char** environ;

namespace ovik::platform {

const std::vector<std::string>& names_kept_from_children() {
    static const std::vector<std::string> names{kSoundNameVariable};
    return names;
}

namespace {

bool entry_of(std::string_view entry, const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

bool passed_to_children(std::string_view entry) {
    for (const auto& name : names_kept_from_children())
        if (entry_of(entry, name)) return false;
    return true;
}

ChildEnvironment::ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set,
                                   const std::vector<std::string>& unset) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : set) replaced = replaced || entry_of(entry, name);
        for (const auto& name : unset) replaced = replaced || entry_of(entry, name);
        if (!replaced && passed_to_children(entry)) entries_.emplace_back(entry);
    }
    for (const auto& [name, value] : set) entries_.push_back(name + "=" + value);
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
}

}  // namespace ovik::platform
