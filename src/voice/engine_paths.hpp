#pragma once
// The speech engine's variants and its folder layout below {app data}/engines/chatterbox.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovik::voice {

enum class Variant : std::uint8_t { Original = 0, Turbo = 1, Flash = 2 };
inline constexpr std::array<Variant, 3> kVariants{Variant::Original, Variant::Turbo, Variant::Flash};

// Exact match of "original", "turbo" or "flash"; anything else fails with "invalid".
Variant variant_parse(std::string_view text);
const char* variant_name(Variant v);
// The Python environment the variant lives in: "tts" (original, turbo) or "flash".
const char* variant_env(Variant v);
// The model hub folder of the variant's weights, below {root}/hf/hub.
const char* variant_model_folder(Variant v);

struct EnginePaths {
    std::filesystem::path engines;
    std::filesystem::path root;

    std::filesystem::path env_dir(Variant v) const { return root / variant_env(v); }
    std::filesystem::path venv(Variant v) const { return env_dir(v) / "venv"; }
    std::filesystem::path python(Variant v) const { return venv(v) / "bin" / "python"; }
    std::filesystem::path env_marker(Variant v) const { return env_dir(v) / "installed.ok"; }
    std::filesystem::path env_cache(Variant v) const { return env_dir(v) / "cache"; }
    std::filesystem::path overrides(Variant v) const { return env_dir(v) / "overrides.txt"; }
    std::filesystem::path hf() const { return root / "hf"; }
    std::filesystem::path hub() const { return hf() / "hub"; }
    std::filesystem::path weights_marker(Variant v) const {
        return hf() / (std::string("qel-") + variant_name(v) + ".ok");
    }
    std::filesystem::path server_script() const { return root / "server" / "chatterbox_server.py"; }
    std::filesystem::path clips() const { return root / "clips"; }
    std::filesystem::path voices() const { return root / "voices"; }
    std::filesystem::path python_installs() const { return root / "python"; }
    std::filesystem::path uv_dir() const { return root / "uv"; }
    std::filesystem::path uv() const { return uv_dir() / "uv"; }
    std::filesystem::path uv_new() const { return uv_dir() / "uv.new"; }
};

// The layout below `app_data` (not created).
EnginePaths engine_paths(const std::filesystem::path& app_data);

// Creates `root` (0700) with its parents; throws the system's error text.
void make_engine_root(const EnginePaths& paths);

// The program's own copy of the server script.
std::string_view server_script_text();
// Creates `server` with its parents and writes the whole script over any earlier file;
// throws the system's error text.
void write_server_script(const EnginePaths& paths);

}  // namespace ovik::voice
