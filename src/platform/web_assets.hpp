#pragma once
// The web interface's files, read from the folder named in QEL_WEB_DIST. Only files inside that
// folder are served (no way out through "..", a link or an absolute path); without a usable
// folder every page is a built-in one saying the interface is not installed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace ovik::platform {

class WebAssets {
public:
    // The folder in QEL_WEB_DIST when it holds an index.html; otherwise none.
    static WebAssets from_env();
    explicit WebAssets(std::optional<std::filesystem::path> root);

    bool installed() const { return root_.has_value(); }
    // The answer for the percent-decoded `path` of a page request ("/index.html").
    SchemeResponse serve(std::string_view path) const;

private:
    std::optional<std::filesystem::path> root_;
};

// The page shown when no web interface is installed.
std::string not_installed_page();

}  // namespace ovik::platform
