// The page's commands for the managed KoboldCpp server, its engines and its model files.
#include "models/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "db/db.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invocation.hpp"
#include "models/download_flags.hpp"
#include "models/download_to_file.hpp"
#include "models/engine_download.hpp"
#include "models/installed_engines.hpp"
#include "models/koboldcpp_release.hpp"
#include "models/koboldcpp_server.hpp"
#include "models/model_download.hpp"
#include "models/model_folders.hpp"
#include "models/removal.hpp"
#include "storage/settings_store.hpp"
#include "vault/vault.hpp"

namespace ovik::models {
namespace {

// The setting is read again on each call, so a changed models_dir takes effect with the next
// command and no cached folder has to be refreshed.
ModelFolders resolve_folders(db::Db& db, vault::Vault& vault) {
    return models_dir_resolve(storage::settings_read(db, vault, "models_dir"), default_models_dir(), lmstudio_home());
}

// The closure owns the channel, so whoever holds the sink can go on reporting after the command
// that made it has returned.
ProgressSink channel_sink(ipc::Channel channel) {
    return [channel = std::move(channel)](std::uint64_t done, std::uint64_t total) {
        send_progress(channel, done, total);
    };
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<nlohmann::json> release(core::HttpEngine& http, bool nvidia) {
    auto pick = koboldcpp_latest_release(http, core::endpoints().code_host, nvidia);
    co_return kcpp_release_json(co_await std::move(pick));
}

// Not a coroutine itself: it hands back the task of koboldcpp_download, so everything passed on
// must be an owned value or an object that outlives the download, as http and jobs must.
core::Task<std::optional<std::string>> download(core::HttpEngine& http, DownloadJobs& jobs, bool nvidia,
                                                ipc::Channel on_event) {
    return koboldcpp_download(http, core::endpoints().code_host, nvidia, koboldcpp_engines_dir(), jobs.engine,
                              channel_sink(std::move(on_event)));
}

// Only raises a flag and returns at once. The running download looks at it when its next piece
// arrives, then ends with no version. If no engine download runs, the flag has no lasting effect,
// because the next one clears it at its start.
void download_cancel(DownloadJobs& jobs) { jobs.engine.cancel.store(true); }

nlohmann::ordered_json installed(db::Db& db, vault::Vault& vault) {
    return koboldcpp_scan_installed(resolve_folders(db, vault), koboldcpp_engines_dir());
}

void remove_engine(KcppServer& server, std::string path) { koboldcpp_remove(koboldcpp_engines_dir(), server, path); }

// The page's values go to the server as they come, with no range check here. gpu_layers is signed,
// so a negative number reaches server.start unchanged, while context_size cannot be negative.
nlohmann::ordered_json start(KcppServer& server, std::string model, std::uint32_t context_size, std::int32_t gpu_layers,
                             std::string backend) {
    return server.start(model, context_size, gpu_layers, backend);
}

void stop(KcppServer& server) { server.stop(); }
nlohmann::ordered_json status(KcppServer& server) { return server.status(); }
std::vector<std::string> logs(KcppServer& server) { return server.logs(); }

core::Task<std::optional<std::string>> model_download(core::HttpEngine& http, DownloadJobs& jobs, db::Db& db,
                                                      vault::Vault& vault, std::string repo,
                                                      std::vector<std::string> files, std::uint64_t total,
                                                      ipc::Channel on_event) {
    // The folders are passed as a function, not as a value, so the download decides when the
    // setting is read. The lambda holds db and vault by reference, and both must therefore outlive
    // the task.
    return gguf_download(
        http, core::endpoints().model_hub, {std::move(repo), std::move(files), total},
        [&db, &vault] { return resolve_folders(db, vault); }, jobs.model, channel_sink(std::move(on_event)));
}

// Touches the model pair of flags only, so an engine download running at the same time goes on.
void model_download_cancel(DownloadJobs& jobs) { jobs.model.cancel.store(true); }

void remove_model(db::Db& db, vault::Vault& vault, KcppServer& server, std::string file) {
    gguf_remove(resolve_folders(db, vault), server, file);
}

}  // namespace

// The listed names are the page's arguments, in the order of the function's last parameters; the
// objects before them, such as the server or the database, are not named. For download, "nvidia"
// and "onEvent" stand for the third and fourth parameters, after http and jobs. Reordering the
// parameters of a function therefore means reordering its list too, and a changed string changes
// what the page has to send.
void register_commands(ipc::CommandTable& t) {
    t.async("koboldcpp_release", release, {"nvidia"});
    t.async("koboldcpp_download", download, {"nvidia", "onEvent"});
    t.sync("koboldcpp_download_cancel", download_cancel);
    t.async("koboldcpp_installed", installed);
    t.async("koboldcpp_remove", remove_engine, {"path"});
    t.sync("koboldcpp_start", start, {"model", "contextSize", "gpuLayers", "backend"});
    t.sync("koboldcpp_stop", stop);
    t.sync("koboldcpp_status", status);
    t.sync("koboldcpp_logs", logs);
    t.async("gguf_download", model_download, {"repo", "files", "total", "onEvent"});
    t.sync("gguf_download_cancel", model_download_cancel);
    t.async("gguf_remove", remove_model, {"file"});
}

}  // namespace ovik::models
