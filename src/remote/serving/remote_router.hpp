#pragma once
// The phone server's routes, one row each with its own handler, input checks and session
// guard: exact paths, GET routes also answering HEAD, 405 for another method, the 8 MiB body
// limit (413), and the security headers on every reply. A path whose handler this server is
// built without answers as the GET-only fallback does.
#include <memory>
#include <vector>

#include "core/http_engine.hpp"
#include "core/http_serve.hpp"
#include "core/runtime.hpp"
#include "remote/views/pictures.hpp"
#include "remote/relay/relay.hpp"
#include "remote/provider/relay_buffers.hpp"
#include "remote/serving/remote_request.hpp"
#include "remote/remote_state.hpp"

namespace ovik::db {
class Db;
}  // namespace ovik::db

namespace ovik::remote {

// What every route receives.
struct RouterState {
    core::Runtime* rt = nullptr;
    std::shared_ptr<RemoteShared> shared;
    RelayTimeouts relay;
    db::Db* db = nullptr;  // the open library the views read
    PictureSources pictures;
    core::HttpEngine* http = nullptr;
    std::string site_api;
    // The provider proxy's reply buffers: empty at each start, in memory only.
    std::shared_ptr<RelayBuffers> relay_buffers = std::make_shared<RelayBuffers>();
};

// The head of a live event stream (with the security headers).
HttpReply stream_head();

// The rows, in order; the last answers every other path. `live_stream` serves GET of the live
// chat stream.
std::vector<core::HttpRoute> remote_routes(std::shared_ptr<RouterState> state, core::HttpStreamHandler live_stream);
// The server's own answers: the body limit, 405 with Allow, 413, the security headers.
void remote_serve_rules(core::HttpServeOptions& options);

}  // namespace ovik::remote
