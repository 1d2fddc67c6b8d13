#include "app/install_records.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/child_launch.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

// The most rpm's answer may hold: a version and a list of files.
constexpr std::size_t kRpmAnswerCap = 1u << 20;

// The listed path when it is the program: named so, and (links resolved) an executable file.
std::optional<std::string> program_at(const std::string& listed) {
    if (fs::path(listed).filename() != kPackageProgramName) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(listed, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
    return real.string();
}

// The list files of the package: "<name>.list", or "<name>:<arch>.list" for a multi-arch one.
std::vector<fs::path> dpkg_lists(const fs::path& info) {
    std::vector<fs::path> out;
    const std::string plain = std::string(kPackageName) + ".list", arch = std::string(kPackageName) + ":";
    std::error_code ec;
    for (fs::directory_iterator it(info, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == plain || (name.starts_with(arch) && name.ends_with(".list"))) out.push_back(it->path());
    }
    return out;
}

// The Version of the package's stanza whose Status says it is installed.
std::optional<std::string> dpkg_version(const fs::path& status) {
    std::ifstream in(status);
    std::string package, state, version;
    const auto done = [&] { return package == kPackageName && state.ends_with(" installed") && !version.empty(); };
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (done()) return version;
            package.clear();
            state.clear();
            version.clear();
        } else if (line.starts_with("Package: ")) {
            package = line.substr(9);
        } else if (line.starts_with("Status: ")) {
            state = line.substr(8);
        } else if (line.starts_with("Version: ")) {
            version = line.substr(9);
        }
    }
    if (done()) return version;
    return std::nullopt;
}

void from_dpkg(const PackageRecords& where, std::vector<RegisteredProgram>& out) {
    const auto lists = dpkg_lists(where.dpkg_info);
    if (lists.empty()) return;
    const auto version = dpkg_version(where.dpkg_status);
    for (const auto& list : lists) {
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);)
            if (auto exe = program_at(line)) out.push_back({std::move(*exe), version});
    }
}

// rpm's answer, a "version" line before the "file" lines of each installed instance.
void from_rpm(const PackageRecords& where, std::vector<RegisteredProgram>& out) {
    if (!where.rpm.is_absolute()) return;
    const auto answer = platform::child_output(
        {where.rpm.string(), {"-q", "--queryformat", "version %{VERSION}-%{RELEASE}\\n[file %{FILENAMES}\\n]", kPackageName}},
        kRpmAnswerCap);
    if (!answer) return;  // not installed (rpm exits 1), or rpm would not run
    std::istringstream in(*answer);
    std::optional<std::string> version;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("version ")) {
            version = line.substr(8);
        } else if (line.starts_with("file ")) {
            if (auto exe = program_at(line.substr(5))) out.push_back({std::move(*exe), version});
        }
    }
}

}  // namespace

std::vector<RegisteredProgram> registered_programs(const PackageRecords& where) {
    std::vector<RegisteredProgram> out;
    from_dpkg(where, out);
    from_rpm(where, out);
    return out;
}

}  // namespace ovik::app
