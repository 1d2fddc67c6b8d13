#pragma once
// The redirect rule of the local model server installer's download: https only, at most nine
// redirects in one chain.
#include <span>
#include <string>
#include <string_view>

namespace ovik::models {

enum class Redirect { Follow, Stop };

// `target`: the redirect's absolute target address. `requested`: the addresses requested so far
// in this chain, the first request's and the one that answered with this redirect included.
// On Stop the redirect reply itself is the download's reply.
Redirect ollama_install_redirect(std::string_view target, std::span<const std::string> requested);

}  // namespace ovik::models
