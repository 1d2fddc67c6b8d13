#pragma once
// The answer to plain HTTP on the phone server's port: a redirect to the same host and path
// under https, built from the one read the acceptor makes. Pure.
#include <string>
#include <string_view>

namespace ovik::remote {

// Control characters (U+0000-U+001F, U+007F-U+009F) and '"' dropped; at most 512 kept.
std::string redirect_text_clean(std::u32string_view text);

// The 307 to https://<Host><target>, or the 400 when no Host line with a value is there.
std::string plain_http_redirect(std::string_view request_bytes);

}  // namespace ovik::remote
