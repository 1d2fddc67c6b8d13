#include "platform/spawn_env.hpp"

#include "platform/audio_session.hpp"

extern char** environ;

namespace ovik::platform {

const std::vector<std::string>& names_kept_from_children() {
    static const std::vector<std::string> names{kSoundNameVariable};
    return names;
}

bool passed_to_children(std::string_view entry) {
    for (const auto& name : names_kept_from_children())
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return false;
    return true;
}

ChildEnvironment::ChildEnvironment() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (passed_to_children(*e)) entries_.emplace_back(*e);
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
}

}  // namespace ovik::platform
