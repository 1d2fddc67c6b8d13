/*
 * Finds the engine download that suits this machine. koboldcpp_latest_release fetches and parses
 * the release description, and koboldcpp_pick_asset chooses from it without any input or output of
 * its own, taking system and processor as arguments. Failures are thrown as one-word errors: a
 * failed request, a status outside 200 to 299 and unreadable JSON all become "network", while the
 * pick has its own words.
 */
#include "models/koboldcpp_release.hpp"

#include <sys/utsname.h>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/download_client.hpp"

namespace ovik::models {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lets through 1 to 40 characters with no slash and no leading dot, so the text cannot act as a
// path that leads elsewhere.
bool version_text_ok(const std::string& v) {
    if (v.empty() || v.size() > 40 || v.front() == '.') return false;
    for (char c : v) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Any system other than "windows" gets the Linux name, so the caller has to rule out the rest
// first, as koboldcpp_pick_asset does.
const char* asset_name(const std::string& os, bool cuda) {
    if (os == "windows") return cuda ? "koboldcpp.exe" : "koboldcpp-nocuda.exe";
    return cuda ? "koboldcpp-linux-x64" : "koboldcpp-linux-x64-nocuda";
}

// 16 MiB.
constexpr std::size_t kReleaseBodyCap = 16u << 20;

}  // namespace

nlohmann::json kcpp_release_json(const KcppAsset& a) {
    nlohmann::json j = nlohmann::json::object();
    j["version"] = a.version;
    j["name"] = a.name;
    j["size"] = a.size;
    j["cuda"] = a.cuda;
    return j;
}

std::optional<std::string> parse_sha256_digest(const std::string& text) {
    static constexpr std::string_view prefix = "sha256:";
    // The exact length, 7 + 64 = 71, is settled here, so the loop only has to look at the
    // characters.
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return std::nullopt;
    std::string digits = text.substr(prefix.size());
    for (char& c : digits) {
        if (!is_hex(c)) return std::nullopt;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return digits;
}

KcppAsset koboldcpp_pick_asset(const nlohmann::json& release, const std::string& os, const std::string& cpu, bool cuda,
                               const core::CodeHost& host) {
    if (cpu != "x86_64" || (os != "windows" && os != "linux")) throw Error("unsupported");
    auto tag = release.is_object() ? release.find("tag_name") : release.end();
    if (!release.is_object() || tag == release.end() || !tag->is_string()) throw Error("noasset");
    std::string version(core::trim_unicode_space(tag->get_ref<const std::string&>()));
    // Strips every leading "v": "v1.92" becomes "1.92". A tag of nothing but "v" becomes empty and
    // fails the check below.
    const auto first = version.find_first_not_of('v');
    version = first == std::string::npos ? std::string() : version.substr(first);
    if (!version_text_ok(version)) throw Error("noasset");

    const std::string wanted = asset_name(os, cuda);
    auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) throw Error("noasset");
    for (const auto& a : *assets) {
        if (!a.is_object()) continue;
        auto name = a.find("name");
        // The name must match exactly. The first match decides: a bad address or digest in it
        // fails the pick instead of moving on to another entry.
        if (name == a.end() || !name->is_string() || name->get_ref<const std::string&>() != wanted) continue;
        auto url = a.find("browser_download_url");
        // The address comes from the reply, so it is held to the code host's release downloads;
        // anything else is refused.
        if (url == a.end() || !url->is_string() ||
            !url->get_ref<const std::string&>().starts_with(host.release_download_prefix()))
            throw Error("noasset");
        auto digest = a.find("digest");
        std::optional<std::string> sha;
        if (digest != a.end() && digest->is_string()) sha = parse_sha256_digest(digest->get<std::string>());
        // A missing digest and a malformed one are treated alike, so no asset is returned without
        // a checksum to compare against.
        if (!sha) throw Error("nodigest");
        KcppAsset out;
        out.version = version;
        out.name = wanted;
        out.url = url->get<std::string>();
        out.sha256 = *sha;
        auto size = a.find("size");
        // The size is optional and stays 0 when absent, fractional or negative. The sign is tested
        // before the unsigned read, which would turn -1 into 18446744073709551615.
        if (size != a.end() && size->is_number_integer() &&
            (size->is_number_unsigned() || size->get<std::int64_t>() >= 0))
            out.size = size->get<std::uint64_t>();
        out.cuda = cuda;
        return out;
    }
    throw Error("noasset");
}

std::string host_os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#else
    return "other";
#endif
}

std::string host_cpu_name() {
    struct utsname u {};
    // An empty name matches no supported processor, so a failed call ends as "unsupported" in the
    // pick.
    if (::uname(&u) != 0) return "";
    return u.machine;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<KcppAsset> koboldcpp_latest_release(core::HttpEngine& http, core::CodeHost host, bool nvidia) {
    // The host is copied into the check, which therefore does not depend on this coroutine's own
    // parameter.
    const DownloadClient client =
        download_client(http, [host](const std::string& url) { return redirect_allowed_code_host(host, url); });
    std::vector<std::string> headers{"accept: " + host.json_media_type};
    auto get = client.get(host.latest_release_url(), std::move(headers));
    auto result = co_await std::move(get);
    // Points into result, which has to stay alive until the body has been read.
    auto* answer = std::get_if<std::unique_ptr<HttpAnswer>>(&result);
    if (!answer || (*answer)->status() < 200 || (*answer)->status() > 299) throw Error("network");
    auto body = co_await (*answer)->read_all(kReleaseBodyCap);
    if (!body) throw Error("network");
    nlohmann::json release = core::json_read_strict_or_discarded(*body);
    if (release.is_discarded()) throw Error("network");
    co_return koboldcpp_pick_asset(release, host_os_name(), host_cpu_name(), nvidia, host);
}

}  // namespace ovik::models
