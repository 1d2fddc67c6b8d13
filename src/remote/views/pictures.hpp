#pragma once
// The library's pictures for an unlocked phone: any stored picture or its tiles by image key,
// a picture at full size, and a card's art. Read in the request's task on the blocking pool.
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "remote/serving/remote_request.hpp"
#include "remote/remote_state.hpp"

namespace ovik::core {
}  // namespace ovik::core
namespace ovik::db {
class Db;
}  // namespace ovik::db
namespace ovik::media {
class ImagesDir;
}  // namespace ovik::media

namespace ovik::remote {

// What the picture routes read besides the request.
struct PictureSources {
    media::ImagesDir* images = nullptr;
    db::Db* db = nullptr;
};

// "private, max-age=259200" with cache_avatars on, else "private, max-age=3600".
std::string picture_cache_control(bool cache_avatars);
// A percent-encoded path segment, or nothing when it does not decode to UTF-8.
std::optional<std::string> path_segment_decode(std::string_view segment);

// The picture key of /api/img/{key} and its query, checked; the 400 that says why not.
std::optional<HttpReply> img_input(const HttpRequest& req);

// GET /api/img/{key} (`path` is the whole request path), /api/image and /api/avatar; the
// row's input checks and its session guard ran before.
core::Task<HttpReply> img_route(core::Runtime& rt, PictureSources src, std::shared_ptr<RemoteShared> s, HttpRequest req);
core::Task<HttpReply> image_route(core::Runtime& rt, PictureSources src, std::shared_ptr<RemoteShared> s, HttpRequest req);
core::Task<HttpReply> avatar_route(core::Runtime& rt, PictureSources src, std::shared_ptr<RemoteShared> s, HttpRequest req);

}  // namespace ovik::remote
