// The page's commands for the user's own LM Studio and Ollama, the machine's facts and the
// plain HTTP requests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/http_engine.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invocation.hpp"
#include "models/commands.hpp"
#include "models/installed_engines.hpp"
#include "models/local_apps/local_apps.hpp"
#include "models/local_apps/local_model_load.hpp"
#include "models/local_apps/local_server_control.hpp"
#include "models/model_folders.hpp"
#include "models/plain_http.hpp"
#include "platform/machine_facts.hpp"

namespace ovik::models {
namespace {

// The managed engines folder is found before the scan starts; the listing runs inside it.
ManagedEngineTest managed_engine_test() {
    try {
        return [dir = koboldcpp_engines_dir()] { return !koboldcpp_engines_list(dir).empty(); };
    } catch (...) {
        return {};
    }
}

core::Task<LocalModels> detect(core::HttpEngine& http, LocalApps& apps, std::vector<std::string> probe) {
    DetectOptions o;
    o.roots = apps.roots;
    o.env = DiscoveryEnv::current();
    o.managed = managed_engine_test();
    return local_models_detect(http, std::move(probe), std::move(o));
}

void server_start(std::string app) { local_server_launch(DiscoveryEnv::current(), app); }

core::Task<void> server_stop(core::HttpEngine& http, std::string app) {
    return local_server_stop_all(http.runtime(), DiscoveryEnv::current(), std::move(app));
}

core::Task<void> lmstudio(core::HttpEngine& http, bool load, std::string key, std::optional<std::uint32_t> context) {
    return lmstudio_model_load(http.runtime(), DiscoveryEnv::current(), load, std::move(key), context);
}

core::Task<void> ollama(core::HttpEngine& http, LocalApps& apps, bool load, std::string model) {
    OllamaModelOptions o;
    o.root = apps.roots.ollama;
    return ollama_model(http, load, std::move(model), std::move(o));
}

core::Task<bool> pull(core::HttpEngine& http, LocalApps& apps, std::string id, std::string model,
                      ipc::Channel on_event) {
    PullOptions o;
    o.root = apps.roots.ollama;
    return ollama_pull(http, apps.pulls, std::move(id), std::move(model), std::move(on_event), std::move(o));
}

void pull_abort(LocalApps& apps, std::string id) { apps.pulls.cancel(id); }

core::Task<bool> install(core::HttpEngine& http, LocalApps& apps, ipc::Channel on_event) {
    return ollama_install(http, apps.install, std::move(on_event));
}

void install_cancel(LocalApps& apps) { apps.install.cancel.store(true); }

// The release query exists for a platform where the application keeps its own Ollama copy.
void release() { throw Error("unsupported"); }

nlohmann::ordered_json hardware(platform::MachineFacts& facts) { return facts.hardware(); }
std::string processor(platform::MachineFacts& facts) { return facts.cpu_name(); }

core::Task<std::string> post_json(core::HttpEngine& http, std::string url, std::string body,
                                  std::optional<std::uint64_t> timeout_secs) {
    return http_post_json(http, std::move(url), std::move(body), timeout_secs);
}

core::Task<std::string> get_bytes(core::HttpEngine& http, std::string url, std::optional<std::string> bearer,
                                  std::optional<std::uint64_t> timeout_secs, std::optional<bool> allow_private) {
    return http_get_bytes(http, std::move(url), std::move(bearer), timeout_secs, allow_private);
}

}  // namespace

void register_local_commands(ipc::CommandTable& t) {
    t.async("local_models_detect", detect, {"probe"});
    t.async("local_server_start", server_start, {"app"});
    t.async("local_server_stop", server_stop, {"app"});
    t.async("lmstudio_model", lmstudio, {"load", "key", "context?"});
    t.async("ollama_model", ollama, {"load", "model"});
    t.async("ollama_pull", pull, {"id", "model", "onEvent"});
    t.sync("ollama_pull_abort", pull_abort, {"id"});
    t.async("ollama_install", install, {"onEvent"});
    t.sync("ollama_install_cancel", install_cancel);
    t.async("ollama_release", release);
    t.async("hardware_info", hardware);
    t.sync("cpu_name", processor);
    t.async("http_post_json", post_json, {"url", "body", "timeoutSecs?"});
    t.async("http_get_bytes", get_bytes, {"url", "bearer?", "timeoutSecs?", "allowPrivate?"});
}

}  // namespace ovik::models
