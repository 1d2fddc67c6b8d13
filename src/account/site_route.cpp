#include "account/site_route.hpp"

#include "core/ascii.hpp"
#include "core/form_decode.hpp"
#include "core/utf8.hpp"

namespace ovik::account {

bool ovik_path_is_safe(std::string_view path) {
    if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    for (std::size_t i = 0; i + 2 < path.size(); ++i)
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) return false;
    return true;
}

bool ovik_site_route_check(std::string_view method, std::string_view path) {
    bool listed = path.starts_with("/cards/") || path.starts_with("/bundles/") || path.starts_with("/qel-browse/");
    if (!listed && method == "GET")
        listed = path.starts_with("/users/search?") || path.starts_with("/lorebooks/") || path.starts_with("/extras/");
    return listed && ovik_path_is_safe(path);
}

std::string form_value_decode(std::string_view text) { return core::utf8_lossy(core::form_decode(text)); }

}  // namespace ovik::account
