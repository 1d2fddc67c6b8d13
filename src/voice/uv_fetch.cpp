/*
 * Installs the uv program in a fixed order: release lookup, asset choice, download to a ".part"
 * file, digest check, unpacking to a temporary name, then the rename to the final one. Each step
 * throws on failure, so the final name is touched only when all the earlier ones have succeeded.
 * File work goes through run_blocking to keep the event loop free, while cancellation and progress
 * pass through the shared install state.
 */
#include "voice/uv_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "models/download_client.hpp"
#include "models/download_to_file.hpp"
#include "models/koboldcpp_release.hpp"
#include "platform/child_launch.hpp"
#include "voice/install_steps.hpp"


namespace fs = std::filesystem;

namespace ovik::voice {
namespace {

constexpr std::size_t kReleaseCap = 1u << 20;
constexpr int kReleaseDepth = 32;

// "tar -xzf {archive} -O {member}" with its output into `dest`; true on exit code 0.
bool untar_member(const fs::path& archive, const std::string& member, const fs::path& dest) {
    // O_TRUNC clears whatever an earlier failed unpack left. The descriptor becomes tar's standard
    // output, and the parent closes its own copy right after the launch.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error(errno);
    platform::ChildLaunch how{"tar", {"-xzf", archive.string(), "-O", member}};
    how.out = fd;
    how.err = platform::kChildInherit;
    const platform::Launched child = platform::launch_child(how);
    ::close(fd);
    // The wait is reached only when the launch succeeded, since otherwise there is no child to
    // wait for.
    return child.error == 0 && platform::wait_child(child.pid) == 0;
}

const char* asset_name_for(const std::string& os, const std::string& cpu) {
    if (os == "windows" && cpu == "x86_64") return "uv-x86_64-pc-windows-msvc.zip";
    if (os == "linux" && cpu == "x86_64") return "uv-x86_64-unknown-linux-gnu.tar.gz";
    // A null result becomes "unsupported" in the caller, before the release document is looked at.
    return nullptr;
}

}  // namespace

// Takes the first asset with the exact name. Malformed entries and other names are skipped, but
// once the name matches, a bad address or digest fails at once instead of letting the search go
// on.
UvAsset pick_uv_asset(const nlohmann::json& release, const std::string& os, const std::string& cpu,
                      const std::string& download_prefix) {
    const char* wanted = asset_name_for(os, cpu);
    if (wanted == nullptr) throw Error("unsupported");
    if (!release.is_object()) throw Error("noasset");
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) throw Error("noasset");
    for (const auto& a : *assets) {
        if (!a.is_object()) continue;
        const auto name = a.find("name");
        if (name == a.end() || !name->is_string() || name->get_ref<const std::string&>() != wanted) continue;
        const auto url = a.find("browser_download_url");
        if (url == a.end() || !url->is_string() || !url->get_ref<const std::string&>().starts_with(download_prefix))
            throw Error("noasset");
        const auto digest = a.find("digest");
        std::optional<std::string> sha;
        if (digest != a.end() && digest->is_string()) sha = models::parse_sha256_digest(digest->get<std::string>());
        // A release without a usable digest is refused, because the download could not be checked
        // later.
        if (!sha) throw Error("nodigest");
        UvAsset out{wanted, url->get<std::string>(), *sha, 0};
        const auto size = a.find("size");
        // The JSON library keeps signed and unsigned integers apart, so both are accepted when not
        // negative. A missing size, -5 or 1.5 leaves 0.
        if (size != a.end() && (size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
            out.size = size->get<std::uint64_t>();
        return out;
    }
    throw Error("noasset");
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<void> fetch_uv(std::shared_ptr<SpeechEngine::Shared> s, core::HttpEngine& http, EnginePaths p) {
    core::Runtime& rt = http.runtime();
    const SpeechEngineOptions& o = s->options;
    const core::CodeHost host = o.code_host ? *o.code_host : core::endpoints().code_host;
    // Redirects are followed only where the code host's rule allows the target; the closure copies
    // the host so that it does not depend on this frame.
    const models::DownloadClient client = models::download_client(
        http, [host](const std::string& url) { return models::redirect_allowed_code_host(host, url); });

    auto lookup = client.get(host.api_base + "/repos/" + o.uv_repo + "/releases/latest",
                             {"accept: " + host.json_media_type});
    auto result = co_await std::move(lookup);
    auto* answer = std::get_if<std::unique_ptr<models::HttpAnswer>>(&result);
    // A transport failure and a status outside 200 to 299 end the same way, as do an oversized
    // body and invalid JSON below.
    if (!answer || (*answer)->status() < 200 || (*answer)->status() > 299) throw Error("network");
    auto read = (*answer)->read_all(kReleaseCap);
    const std::optional<std::string> body = co_await std::move(read);
    if (!body) throw Error("network");
    nlohmann::json release;
    try {
        release = core::json_read_strict(*body, kReleaseDepth);
    } catch (const std::exception&) {
        throw Error("network");
    }
    const UvAsset asset = pick_uv_asset(release, o.os_name, o.cpu_name, o.uv_download_prefix);
    // This build unpacks only the gzip-compressed tar of its own target.
    if (!asset.name.ends_with(".tar.gz")) throw Error("unsupported");

    const fs::path part = p.uv_dir() / (asset.name + ".part");
    co_await rt.run_blocking([&p] {
        std::error_code ec;
        fs::create_directories(p.uv_dir(), ec);
        if (ec) throw_os_error(ec);
    });
    auto get = client.get(asset.url);
    auto file = co_await std::move(get);
    auto* file_answer = std::get_if<std::unique_ptr<models::HttpAnswer>>(&file);
    if (!file_answer || (*file_answer)->status() < 200 || (*file_answer)->status() > 299) throw Error("network");

    models::DownloadProgress progress;
    // The sink holds its own reference to the install state. Mind the order: it receives done
    // first, while set_fraction takes the total first.
    progress.sink = [s](std::uint64_t done, std::uint64_t total) { set_fraction(*s, total, done); };
    progress.total = asset.size;
    auto write = models::download_to_file(rt, **file_answer, part, s->install_cancel, progress);
    const models::DownloadOutcome outcome = co_await std::move(write);
    // The answer is finished with once the file is written, so it is released before the hashing
    // result is judged and the archive unpacked.
    file_answer->reset();
    auto drop_part = [&part] { ::unlink(part.c_str()); };
    // The partial file goes in both cases; only then is a cancellation told apart from a failure,
    // so the caller can treat it differently.
    if (outcome.kind != models::DownloadOutcome::Kind::Completed) {
        co_await rt.run_blocking(drop_part);
        if (outcome.kind == models::DownloadOutcome::Kind::Cancelled) throw InstallCancelled();
        throw Error(outcome.error);
    }
    // Compared before tar sees the archive, so bytes that do not match the published digest are
    // never unpacked.
    if (!models::sha256_hex_matches(asset.digest, outcome.digest)) {
        co_await rt.run_blocking(drop_part);
        throw Error("digest");
    }
    // The archive holds one folder named like itself: "uv-x86_64-unknown-linux-gnu.tar.gz" gives
    // the member "uv-x86_64-unknown-linux-gnu/uv".
    const std::string member = asset.name.substr(0, asset.name.size() - std::string_view(".tar.gz").size()) + "/uv";
    const bool unpacked = co_await rt.run_blocking([&] {
        bool ok = false;
        try {
            ok = untar_member(part, member, p.uv_new());
        } catch (...) {
            // The archive is removed on this path too, when the output file cannot be opened,
            // before the error travels on.
            drop_part();
            throw;
        }
        drop_part();
        return ok;
    });
    if (!unpacked) throw Error("unpack");
    co_await rt.run_blocking([&p] {
        // The tool is a program: it gets its execute bits before its final name.
        if (::chmod(p.uv_new().c_str(), 0755) != 0 || ::rename(p.uv_new().c_str(), p.uv().c_str()) != 0)
            throw_os_error(errno);
    });
}

}  // namespace ovik::voice
