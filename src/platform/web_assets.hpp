#pragma once
// The web interface's files for the windows' pages: from the folder named in QEL_WEB_DIST, else
// from the bundle compiled into the program. Only files inside the folder or the bundle are
// served (no way out through "..", a link or an absolute path); without either every page is a
// built-in one saying the interface is not installed.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/asset_store.hpp"
#include "platform/shell.hpp"

namespace ovik::platform {

class WebAssets {
public:
    // The folder in QEL_WEB_DIST when it holds an index.html (set but unusable: none); with the
    // variable unset, the compiled-in bundle when it holds one; otherwise none.
    static WebAssets from_env();
    explicit WebAssets(std::optional<std::filesystem::path> root);
    // A bundle without an index.html counts as none.
    explicit WebAssets(std::span<const BundleFile> bundle);

    bool installed() const { return root_.has_value() || !bundle_.empty(); }
    // The answer for the percent-decoded `path` of a page request ("/index.html").
    SchemeResponse serve(std::string_view path) const;

private:
    SchemeResponse serve_file(std::string rel) const;
    SchemeResponse serve_bundled(const std::string& rel) const;

    std::optional<std::filesystem::path> root_;
    std::map<std::string_view, const BundleFile*> bundle_;
};

// The page shown when no web interface is installed.
std::string not_installed_page();

}  // namespace ovik::platform
