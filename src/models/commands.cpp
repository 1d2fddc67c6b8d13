// The page's commands for the managed KoboldCpp server, its engines and its model files.
#include "models/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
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

ModelFolders resolve_folders(db::Db& db, vault::Vault& vault) {
    return models_dir_resolve(storage::settings_read(db, vault, "models_dir"), default_models_dir(), lmstudio_home());
}

ProgressSink channel_sink(ipc::Channel channel) {
    return [channel = std::move(channel)](std::uint64_t done, std::uint64_t total) {
        send_progress(channel, done, total);
    };
}

nlohmann::json release(bool nvidia) {
    return kcpp_release_json(koboldcpp_latest_release(core::endpoints().code_host, nvidia));
}

std::optional<std::string> download(bool nvidia, ipc::Channel on_event) {
    return koboldcpp_download(core::endpoints().code_host, nvidia, koboldcpp_engines_dir(), engine_download_flags(),
                              channel_sink(std::move(on_event)));
}

void download_cancel() { engine_download_flags().cancel.store(true); }

nlohmann::ordered_json installed(db::Db& db, vault::Vault& vault) {
    return koboldcpp_scan_installed(resolve_folders(db, vault), koboldcpp_engines_dir());
}

void remove_engine(std::string path) { koboldcpp_remove(koboldcpp_engines_dir(), KcppServer::instance(), path); }

nlohmann::ordered_json start(std::string model, std::uint32_t context_size, std::int32_t gpu_layers, std::string backend) {
    return KcppServer::instance().start(model, context_size, gpu_layers, backend);
}

void stop() { KcppServer::instance().stop(); }
nlohmann::ordered_json status() { return KcppServer::instance().status(); }
std::vector<std::string> logs() { return KcppServer::instance().logs(); }

std::optional<std::string> model_download(db::Db& db, vault::Vault& vault, std::string repo,
                                          std::vector<std::string> files, std::uint64_t total, ipc::Channel on_event) {
    return gguf_download(
        core::endpoints().model_hub, {std::move(repo), std::move(files), total},
        [&] { return resolve_folders(db, vault); }, model_download_flags(), channel_sink(std::move(on_event)));
}

void model_download_cancel() { model_download_flags().cancel.store(true); }

void remove_model(db::Db& db, vault::Vault& vault, std::string file) {
    gguf_remove(resolve_folders(db, vault), KcppServer::instance(), file);
}

}  // namespace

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
