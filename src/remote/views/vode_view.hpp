#pragma once
// The chat open on the desktop as phones follow it: the page publishes whole views, phones
// read the last one or follow them as server-sent events.
#include <memory>
#include <string>
#include <variant>

#include "remote/remote.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

// The view's compact JSON in the record's field order, optional fields left out when absent.
std::string remote_vode_text(const RemoteVode& v);

// Stores the view and hands it to the open streams; nothing while no server runs.
void remote_publish(Remote& remote, RemoteVode vode);

HttpReply state_route(RemoteShared& s, const HttpRequest& req);
// The session guard of its row ran before.
HttpReply vode_route(RemoteShared& s, const HttpRequest& req);

// A live stream (its row's session guard passed): the first event's text and where the
// stream's receiver starts in the channel.
struct StreamStart {
    std::string first;
    std::uint64_t from = 0;
};
StreamStart stream_open(RemoteShared& s);
// The texts published since `from` (older ones lost beyond the 16 slots are skipped); moves
// `from` past them.
std::vector<std::string> stream_take(RemoteShared& s, std::uint64_t& from);

}  // namespace ovik::remote
