#pragma once
// The small pure rules around the companion site's requests and the browser hand-off: which
// forwarded requests may go to the site, paths that could climb out of their route, and the
// form decoding of query values.
#include <string>
#include <string_view>

namespace ovik::account {

// Any method for "/cards/", "/bundles/", "/qel-browse/"; exactly "GET" also for
// "/users/search?", "/lorebooks/", "/extras/"; and the path must pass ovik_path_is_safe.
bool ovik_site_route_check(std::string_view method, std::string_view path);
// False for "..", "%2e" in any case, or a backslash anywhere.
bool ovik_path_is_safe(std::string_view path);

// A form value: '+' becomes a space, then %XX becomes its byte (any other '%' stays), then
// the bytes are read as UTF-8 with invalid sequences replaced.
std::string form_value_decode(std::string_view text);

}  // namespace ovik::account
