#pragma once
// The page's proxy to allowed account-service routes: the back end attaches the session's
// access token, renews it once on a 401, and hands back status, body and Retry-After.
#include <optional>
#include <string>
#include <string_view>

#include "account/account_ctx.hpp"

namespace ovik::account {

inline constexpr std::size_t kProxyBodyLimit = 262'144;

bool qel_api_path_allowed(std::string_view path);
// The longest prefix of at most `limit` bytes that ends between two UTF-8 characters.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

// A compact JSON text {"body","retryAfter","status"}; fails with "Not a Qel Vevu API route.",
// "Unsupported request method.", the token words or the client's text.
core::Task<std::string> qel_api(AccountCtx c, std::string method, std::string path, std::optional<std::string> body,
                                bool auth, std::optional<std::string> bearer);

}  // namespace ovik::account
