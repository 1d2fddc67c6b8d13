#pragma once
// The read-only library routes for a signed-in phone: the card list with folder nesting, tags
// and paging, the folder tree, one card's chats, the recent chats. They read the open library
// on the blocking pool; nothing is relayed or written.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/http_serve.hpp"
#include "core/runtime.hpp"
#include "remote/serving/remote_request.hpp"
#include "remote/remote_state.hpp"

namespace ovik::db {
class Db;
}  // namespace ovik::db

namespace ovik::remote {

// A URL-encoded query string by key ('+' is a space); a known key given twice, or text that
// does not decode, is the plain-text reason of a 400.
std::variant<std::map<std::string, std::string>, std::string> query_decode(const std::string& query,
                                                                           const std::vector<std::string>& known);

// The query decoded with its `known` keys and `required` among them (when given), or the 400
// that says why not.
std::variant<std::map<std::string, std::string>, HttpReply> query_fields(const HttpRequest& req, const std::vector<std::string>& known,
                                                                         const char* required = nullptr);
// The row check of a route whose query is just that.
core::HttpGuard query_input(std::vector<std::string> known, const char* required = nullptr);
// The card list's query checks (its keys, the digits of limit and offset).
std::optional<HttpReply> library_input(const HttpRequest& req);

// The routes' work; the row's input checks and its session guard ran before.
core::Task<HttpReply> library_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared> s, HttpRequest req);
core::Task<HttpReply> folders_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared> s, HttpRequest req);
core::Task<HttpReply> chats_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared> s, HttpRequest req);
core::Task<HttpReply> recent_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared> s, HttpRequest req);

}  // namespace ovik::remote
