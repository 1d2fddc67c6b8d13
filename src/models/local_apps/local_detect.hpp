#pragma once
// One local-model detection: which of LM Studio, Ollama and KoboldCpp are installed and
// answering on their loopback ports, their models, and which of the page's loopback provider
// addresses answer at all. Read-only; it never fails: a failure only turns a flag off, leaves
// a field absent or empties a list. The requests run side by side on the I/O loop through
// the HTTP engine, the disk scan on the blocking pool.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "models/local_apps/local_discovery.hpp"
#include "models/local_apps/local_model_records.hpp"

namespace ovik::models {

// The servers' loopback roots, no trailing "/"; tests point them at fakes.
struct LocalRoots {
    std::string lmstudio = "http://127.0.0.1:1234";
    std::string ollama = "http://127.0.0.1:11434";
    std::string koboldcpp = "http://127.0.0.1:5001";
};

inline constexpr std::size_t kMaxProbes = 16;
// A detection answer larger than this counts as no answer.
inline constexpr std::size_t kDetectBodyCap = 16 * 1024 * 1024;

struct DetectOptions {
    LocalRoots roots;
    std::chrono::milliseconds timeout{1500};
    DiscoveryEnv env;
    ManagedEngineTest managed;
};

enum class ProbeOutcome { Ok, Other, None };

// One GET without proxy within `timeout`; the body is not read.
core::Task<ProbeOutcome> probe_answers(core::HttpEngine& engine, std::string url, std::chrono::milliseconds timeout);
// One GET; the body parsed as JSON whatever the status; nothing when no answer came, it did
// not arrive whole within `timeout`, it exceeds `cap` or it is not JSON.
core::Task<std::optional<nlohmann::json>> get_json_quiet(core::HttpEngine& engine, std::string url,
                                                         std::chrono::milliseconds timeout,
                                                         std::size_t cap = kDetectBodyCap);

core::Task<LocalModels> local_models_detect(core::HttpEngine& engine, std::vector<std::string> probe,
                                            DetectOptions options);

}  // namespace ovik::models
