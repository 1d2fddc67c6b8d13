#pragma once
// The web bundle both shells and the phone server hand out: an in-memory table from a path in
// the bundle ("index.html", "assets/app-1a2b.js") to the file's bytes. The bundle is not ours:
// it is compiled in from the folder the build's QEL_WEB_DIST names, or read at start from the
// folder the environment variable QEL_WEB_DIST names; lookups never touch the disk. Without a
// bundle every lookup finds nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::platform {

// One file compiled into the program.
struct BundleFile {
    std::string_view path;  // relative, "/" separated
    const unsigned char* begin;
    const unsigned char* end;
};

// The bundle compiled in (empty when the build named no folder).
std::span<const BundleFile> web_bundle_files();

struct Asset {
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::string content_type;
};

class AssetStore {
public:
    static constexpr std::string_view state_key = "assets";

    // Every regular file under `folder`, by its path relative to it ("/" separated).
    static AssetStore from_folder(const std::string& folder);
    static AssetStore from_files(std::span<const BundleFile> files);
    // The folder in the environment's QEL_WEB_DIST when it names one (a development build
    // serving a bundle being rebuilt), else the compiled-in bundle.
    static AssetStore at_start();

    void put(std::string path, std::vector<std::uint8_t> bytes) { files_[std::move(path)] = std::move(bytes); }
    bool empty() const { return files_.empty(); }

    // One trailing "/" dropped, percent-decoded, "" -> "index.html", one leading "/" dropped;
    // then the key, key + ".html", key + "/index.html", "index.html". The type is sniffed
    // from the bytes (unless the path ends ".svg"), else taken from the asked path's extension.
    std::optional<Asset> get(std::string_view path) const;

private:
    std::map<std::string, std::vector<std::uint8_t>> files_;
};

// The type of a file's leading bytes, for the signatures the bundle needs, or "".
std::string sniff_content_type(const std::vector<std::uint8_t>& bytes);

}  // namespace ovik::platform
