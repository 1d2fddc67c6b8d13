/*
 * Asks the account service over HTTP which address this network's requests come from, and hands
 * the answer on after checking the status, the JSON shape and the address text in turn.
 */
#include "multiplayer/portmap/public_ip.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/json_strict.hpp"

namespace ovik::multiplayer {

std::string lookup_public_ip(core::HttpEngine& engine, const std::string& account_base) {
    auto client = core::build_http_client(engine, 10);
    const auto reply = client.get(account_base + "/api/public/ip");
    if (reply.status < 200 || reply.status > 299) throw Error("HTTP " + std::to_string(reply.status));
    const nlohmann::json body = core::json_read_strict(reply.body);
    if (!body.is_object() || !body.contains("ip") || !body["ip"].is_string()) throw Error("bad answer");
    const auto text = body["ip"].get<std::string>();
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(text, ec);
    // A zone index ("%eth0") is no public address.
    if (ec || text.find('%') != std::string::npos) throw Error("bad answer");
    // Printed from the parsed address rather than echoed, so an IPv6 answer in upper case comes
    // back in lower case with its zeros shortened.
    return ip.to_string();
}

}  // namespace ovik::multiplayer
