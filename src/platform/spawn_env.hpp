#pragma once
// The environment another program starts with: this process's own, less what belongs to the
// program and its web view alone. The sound name the mixer shows for them (audio_session.hpp)
// is one: a browser opened for a link, a speech daemon or a model server that inherited it
// would play under the program's name, and a speech daemon would name other programs' speech
// with it too.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::platform {

// False for an environment entry ("NAME=value") no other program inherits.
bool passed_to_children(std::string_view entry);

// This process's environment as another program gets it, in a form exec takes, with `set` on
// top (each passed as given) and the names in `unset` taken out. Make it before a fork: the
// child then only reads it.
class ChildEnvironment {
public:
    ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set = {},
                     const std::vector<std::string>& unset = {});
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The names passed_to_children() keeps out, for a launcher that takes names to unset.
const std::vector<std::string>& names_kept_from_children();

}  // namespace ovik::platform
