#include "app/debupdate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <system_error>
#include <variant>
#include <vector>

#include "app/install_folder_facts.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "models/download_client.hpp"
#include "models/download_to_file.hpp"
#include "platform/child_launch.hpp"
#include "platform/current_exe.hpp"
#include "platform/elevated_run.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSignatureCap = 4096;
constexpr std::size_t kControlFieldCap = 4096;

bool under(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

fs::path resolved(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? fs::path(path) : real;
}

bool url_allowed(const std::string& url) { return core::url_secure_or_loopback(url, "https", "http"); }

// The 64 signature bytes of a ".sig" file: base64, either alphabet, padded or not.
std::optional<std::vector<std::uint8_t>> signature_bytes(const std::string& text) {
    const std::string valid = core::valid_utf8(text) ? text : std::string();
    std::string trimmed(core::trim_unicode_space(valid));
    if (auto b = core::base64url_decode(trimmed)) return b;
    return core::base64_decode(trimmed);
}

bool signature_verifies(const std::string& key_b64url, const std::vector<std::uint8_t>& signature,
                        const core::Sha256Digest& digest) {
    const auto key = core::base64url_decode(key_b64url);
    if (!key || key->size() != 32) return false;
    std::array<std::uint8_t, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    return core::ed25519_verify(k, signature, digest);
}

// The package name a .deb declares ("dpkg-deb --field FILE Package"), read from the opened file
// (dpkg-deb opens its own /dev/stdin), or empty when it is not a package dpkg-deb can read.
std::string deb_package_name(const fs::path& dpkg_deb, int file) {
    platform::ChildLaunch how{dpkg_deb.string(), {"--field", "/dev/stdin", "Package"}};
    how.in = file;
    auto text = platform::child_output(std::move(how), kControlFieldCap).value_or(std::string());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Run as root, reading the verified file on its standard input: copies at most its verified
// size ($1) into a folder of root's own, checks the copy's size and SHA-256 ($2), its package
// name ($3) and that its version is not older than any installed one (one a line: a package
// of several architectures is installed once for each), then installs the copy
// with no question reaching a terminal (debconf's noninteractive front end, dpkg keeping a
// changed configuration file and taking the default for the rest, no input), and removes the
// folder. Every program by its full path ($4 on).
constexpr const char* kInstallScript = R"sh(mktemp=$4 rm=$5 head=$6 stat=$7 sha256sum=$8
dpkg_deb=$9 dpkg_query=${10} dpkg=${11} apt_get=${12}
dir=$("$mktemp" -d) || exit
trap '"$rm" -rf -- "$dir"' EXIT
"$head" -c "$1" > "$dir/update.deb" || exit 65
[ "$("$stat" -c %s "$dir/update.deb")" = "$1" ] || exit 65
sum=$("$sha256sum" < "$dir/update.deb") || exit
[ "${sum%% *}" = "$2" ] || exit 65
[ "$("$dpkg_deb" --field "$dir/update.deb" Package)" = "$3" ] || exit 66
new=$("$dpkg_deb" --field "$dir/update.deb" Version) || exit 66
old=$("$dpkg_query" -W -f='${Version}\n' "$3" 2>/dev/null) || old=
printf '%s\n' "$old" | while read -r v; do
  [ -z "$v" ] || "$dpkg" --compare-versions "$new" ge "$v" || exit 67
done || exit
DEBIAN_FRONTEND=noninteractive "$apt_get" install -y -o Dpkg::Options::=--force-confdef \
  -o Dpkg::Options::=--force-confold "$dir/update.deb" < /dev/null
)sh";
constexpr int kChangedSinceChecked = 65;
constexpr int kNotThisPackage = 66;
constexpr int kOlderThanInstalled = 67;

void install_as_root(const PackageFacts& facts, int file, std::uint64_t size, const core::Sha256Digest& digest,
                     const std::string& package, std::stop_token stop) {
    const std::vector<std::string> args{std::to_string(size),
                                        core::hex(digest),
                                        package,
                                        platform::required_system_program("mktemp"),
                                        platform::required_system_program("rm"),
                                        platform::required_system_program("head"),
                                        platform::required_system_program("stat"),
                                        platform::required_system_program("sha256sum"),
                                        facts.dpkg_deb.string(),
                                        facts.dpkg_query.string(),
                                        platform::required_system_program("dpkg"),
                                        facts.apt_get.string()};
    try {
        platform::run_elevated_script(kInstallScript, args, std::move(stop), file);
    } catch (const platform::ElevatedProgramFailed& e) {
        if (e.code() == kChangedSinceChecked) throw Error(kUpdateChangedText);
        if (e.code() == kNotThisPackage) throw Error(kUpdateForeignText);
        if (e.code() == kOlderThanInstalled) throw Error(kUpdateOlderText);
        throw Error(facts.apt_get.filename().string() + " exited with code " + std::to_string(e.code()));
    }
}

// A private folder of its own for the download: nobody else may read the file, and only this
// account's processes could swap it (root installs only a copy whose digest it checked).
fs::path make_private_folder(const fs::path& parent) {
    std::string templ = (parent / "qel-vevu-update-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw_os_error(errno);
    return templ;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the client outlives the runtime's tasks
core::Task<std::optional<std::string>> fetch_small(const models::DownloadClient& client, std::string url) {
    // Each task is made before it is awaited (GCC 12 mishandles temporaries in a co_await).
    auto get = client.get(url);
    auto got = co_await std::move(get);
    auto* answer = std::get_if<std::unique_ptr<models::HttpAnswer>>(&got);
    if (!answer || (*answer)->status() < 200 || (*answer)->status() > 299) co_return std::nullopt;
    auto read = (*answer)->read_all(kSignatureCap);
    co_return co_await std::move(read);
}

}  // namespace

PackageFacts package_facts() {
    PackageFacts facts;
    facts.program = platform::current_exe_text();
    facts.public_key = std::string(core::kUpdatePublicKey);
    return facts;
}

core::UniqueFd update_file_open(const fs::path& file, std::uint64_t size) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
        throw Error(kUpdateChangedText);
    return fd;
}

bool is_appimage_with(const PackageFacts& facts) {
    const char* image = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    if (image == nullptr || *image == '\0' || appdir == nullptr || *appdir == '\0' || !facts.program) return false;
    std::error_code ec;
    if (!fs::is_regular_file(image, ec)) return false;
    return under(resolved(*facts.program), resolved(appdir));
}

bool is_nix_store_with(const PackageFacts& facts) {
    return facts.program && under(resolved(*facts.program), "/nix/store");
}

bool can_install_deb_with(const PackageFacts& facts) {
    // Nobody holds the placeholder's private half: every update would download in full, then
    // fail its signature check as if tampered with.
    if (!facts.program || facts.public_key == core::kUpdatePlaceholderKey) return false;
    std::error_code ec;
    if (!fs::exists(platform::elevation_program(), ec) || !fs::exists(facts.apt_get, ec)) return false;
    return dpkg_owns(resolved(*facts.program).string(), facts.dpkg_info);
}

bool is_appimage() { return is_appimage_with(package_facts()); }
bool is_nix_store() { return is_nix_store_with(package_facts()); }
bool can_install_deb() { return can_install_deb_with(package_facts()); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<std::nullptr_t> install_deb_update_with(core::HttpEngine& http, std::string url, PackageFacts facts) {
    if (!url_allowed(url)) throw Error(kUpdateAddressText);
    core::Runtime& rt = http.runtime();
    // Each task is made before it is awaited (GCC 12 mishandles temporaries in a co_await).
    auto ask_owner = rt.run_blocking([facts] {
        return can_install_deb_with(facts) ? dpkg_owner(resolved(*facts.program).string(), facts.dpkg_info)
                                           : std::nullopt;
    });
    const std::optional<std::string> owner = co_await std::move(ask_owner);
    if (!owner) throw Error(kNotDebText);

    const models::DownloadClient client = models::download_client(http, [](const std::string& to) { return url_allowed(to); });
    auto fetch_sig = fetch_small(client, url + ".sig");
    const std::optional<std::string> sig_text = co_await std::move(fetch_sig);
    const auto signature = sig_text ? signature_bytes(*sig_text) : std::nullopt;
    if (!signature) throw Error(kUpdateUnsignedText);

    auto make_folder = rt.run_blocking([parent = facts.temp_parent] { return make_private_folder(parent); });
    const fs::path folder = co_await std::move(make_folder);
    const fs::path file = folder / "update.deb";
    const auto drop_folder = [folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    };
    std::exception_ptr failure;
    try {
        auto get = client.get(url);
        auto got = co_await std::move(get);
        auto* answer = std::get_if<std::unique_ptr<models::HttpAnswer>>(&got);
        if (!answer || (*answer)->status() < 200 || (*answer)->status() > 299) throw Error(kUpdateDownloadText);
        const std::atomic<bool> never{false};
        models::DownloadProgress progress;
        auto write = models::download_to_file(rt, **answer, file, never, progress);
        const models::DownloadOutcome outcome = co_await std::move(write);
        answer->reset();
        if (outcome.kind != models::DownloadOutcome::Kind::Completed) throw Error(kUpdateDownloadText);
        if (!signature_verifies(facts.public_key, *signature, outcome.digest)) throw Error(kUpdateUnsignedText);
        // A stop (the program quitting) ends a prompt still waiting.
        auto install = rt.run_blocking(
            [facts, file, package = *owner, digest = outcome.digest, size = progress.done, stop = rt.stop_token()] {
                const core::UniqueFd opened = update_file_open(file, size);
                if (deb_package_name(facts.dpkg_deb, opened.get()) != package) throw Error(kUpdateForeignText);
                install_as_root(facts, opened.get(), size, digest, package, stop);
            });
        co_await std::move(install);
    } catch (...) {
        failure = std::current_exception();
    }
    auto drop = rt.run_blocking(drop_folder);
    co_await std::move(drop);
    if (failure) std::rethrow_exception(failure);
    co_return nullptr;
}

core::Task<std::nullptr_t> install_deb_update(core::HttpEngine& http, std::string url) {
    return install_deb_update_with(http, std::move(url), package_facts());
}

}  // namespace ovik::app
