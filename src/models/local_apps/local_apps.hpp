#pragma once
// The shared state of the user's own local model servers: their loopback roots, the table of
// running Ollama pulls and the installer's busy and cancel flags. A managed state object, so
// each application has its own.
#include <string_view>
#include <utility>

#include "models/local_apps/local_detect.hpp"
#include "models/local_apps/ollama_install.hpp"
#include "models/local_apps/ollama_pull.hpp"

namespace ovik::models {

struct LocalApps {
    static constexpr std::string_view state_key = "local_apps";

    explicit LocalApps(LocalRoots roots = {}) : roots(std::move(roots)) {}

    const LocalRoots roots;
    PullTable pulls;
    InstallFlags install;
};

}  // namespace ovik::models
