#pragma once
// The web interface as phones load it: the bundle's files from the asset store (hashed files
// cached for a year and gzipped once per process), the fallback, and the fixed pictures and
// web-app manifest.
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "platform/asset_store.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

bool is_compressible(const std::string& content_type);

core::Task<HttpReply> remote_static_ui(core::Runtime& rt, const platform::AssetStore* store, HttpRequest req);
// Unknown "/api/..." paths: an empty 404; any other path: the interface.
core::Task<HttpReply> remote_ui_fallback(core::Runtime& rt, const platform::AssetStore* store, HttpRequest req);

// "/manifest.webmanifest", "/icon.png", "/icon-64.png", "/logo.webp", "/placeholder.webp";
// nothing for another path.
std::optional<HttpReply> fixed_file(const std::string& path);
const std::string& web_manifest();

}  // namespace ovik::remote
