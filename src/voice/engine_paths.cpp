/*
 * Maps each variant to its names and folders and prepares the folders on disk. Original and Turbo
 * lead to one environment, so whatever env_dir() yields is common to both. make_engine_root()
 * should run before write_server_script(), which would otherwise create the root with default
 * permissions.
 */
#include "voice/engine_paths.hpp"

#include <sys/stat.h>

#include "core/atomic_write.hpp"
#include "core/error.hpp"

namespace fs = std::filesystem;

namespace ovik::voice {

Variant variant_parse(std::string_view text) {
    if (text == "original") return Variant::Original;
    if (text == "turbo") return Variant::Turbo;
    if (text == "flash") return Variant::Flash;
    throw Error("invalid");
}

const char* variant_name(Variant v) {
    switch (v) {
        case Variant::Original: return "original";
        case Variant::Turbo: return "turbo";
        case Variant::Flash: return "flash";
    }
    // Reached only by a value outside the enum.
    return "original";
}

const char* variant_env(Variant v) { return v == Variant::Flash ? "flash" : "tts"; }

const char* variant_model_folder(Variant v) {
    switch (v) {
        case Variant::Original: return "models--ResembleAI--chatterbox";
        case Variant::Turbo: return "models--ResembleAI--chatterbox-turbo";
        case Variant::Flash: return "models--ResembleAI--chatterbox-flash";
    }
    return "";
}

// Joins paths without touching the disk; the other locations are derived from root on demand.
EnginePaths engine_paths(const fs::path& app_data) {
    EnginePaths p;
    p.engines = app_data / "engines";
    p.root = p.engines / "chatterbox";
    return p;
}

void make_engine_root(const EnginePaths& paths) {
    std::error_code ec;
    // An existing folder is no error, and the chmod below then narrows it again on each call.
    fs::create_directories(paths.root, ec);
    if (ec) throw_os_error(ec);
    // The clips below it are the user's voice in clear.
    if (::chmod(paths.root.c_str(), 0700) != 0) throw_os_error(errno);
}

void write_server_script(const EnginePaths& paths) {
    std::error_code ec;
    fs::create_directories(paths.server_script().parent_path(), ec);
    if (ec) throw_os_error(ec);
    core::write_atomic(paths.server_script().string(), server_script_text(), 0644);
}

}  // namespace ovik::voice
