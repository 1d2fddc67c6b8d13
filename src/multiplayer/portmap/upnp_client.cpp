/*
 * Finds an Internet gateway on the LAN and drives it with SOAP actions. The search fetches the
 * description behind each SSDP answer, picks a device and returns a Gateway of plain strings,
 * which the caller passes to the later calls; nothing is remembered between calls. Actions go
 * through soap_plain or soap_value, which sit on soap() and lan_request(). A stop leaves as a
 * plain Error and a failed action as UpnpError, and that difference lets the online check swallow
 * a failed action without swallowing a stop.
 */
#include "multiplayer/portmap/upnp_client.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include "core/ascii.hpp"
#include "core/http_client.hpp"
#include "multiplayer/portmap/router_stop.hpp"

namespace ovik::multiplayer::upnp {

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// A device on the LAN answers in moments; these bound a slow one.
constexpr auto kLanConnectLimit = std::chrono::seconds(3);
constexpr auto kLanAnswerLimit = std::chrono::seconds(5);
// A description or an answer far larger than any gateway's is not read.
constexpr std::size_t kLanAnswerCap = std::size_t{256} << 10;

const char* proto_upper(Proto p) { return p == Proto::Udp ? "UDP" : "TCP"; }

[[noreturn]] void fail(std::string_view action, int code) {
    // The library has no text for some codes and then returns null, in which case the message ends
    // with the number, as in "AddPortMapping failed: 718".
    const char* known = strupnperror(code);
    std::string text = std::string(action) + " failed: " + std::to_string(code);
    if (known) text += std::string(" ") + known;
    throw UpnpError(code, text);
}

// The host of an http URL, without brackets or a port.
std::string url_host(std::string_view url) {
    // Each step cuts one part away: once the scheme is gone, "box:5000/d.xml" becomes "box:5000"
    // and then "box".
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    url = url.substr(0, url.find('/'));
    // Bracketed hosts are handled first, because cutting at the last colon would break an IPv6
    // address apart.
    if (!url.empty() && url.front() == '[') return std::string(url.substr(1, url.find(']') - 1));
    return std::string(url.substr(0, url.rfind(':')));
}

// Walks the source once and appends to a new string, so the ampersands it inserts are not escaped
// again. The double quote is covered because soap() also puts the service type inside an
// attribute.
std::string xml_text(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One request to a device on the LAN, never through a proxy: the answer's body whatever its
// status, or nothing when no whole answer came. Plain http alone, as miniupnpc speaks it: the
// URLs and the service types come from what the device says of itself. Throws when the stop
// fired.
core::Task<std::optional<std::string>> lan_request(Net net, std::string method, std::string url, core::HttpHeaders headers,
                                                   std::optional<std::string> body) {
    if (core::ascii_lower(url.substr(0, 7)) != "http://") co_return std::nullopt;
    // The SOAPAction header carries a service type that the device announced itself, so a header
    // the check rejects ends the request before anything is sent.
    for (const auto& h : headers)
        if (!core::http_header_ok(h)) co_return std::nullopt;
    core::HttpSpec spec;
    spec.method = std::move(method);
    spec.url = std::move(url);
    spec.headers = std::move(headers);
    spec.body = std::move(body);
    spec.no_proxy = true;
    spec.http1_only = true;
    spec.connect_timeout = kLanConnectLimit;
    spec.total_timeout = kLanAnswerLimit;
    core::HttpExchange exchange(net.http, std::move(spec), net.stop);
    using Step = core::HttpExchange::Step;
    const Step head = co_await exchange.head();
    if (head == Step::Aborted) throw Error(std::string(kRouterStopped));
    // The HTTP status is deliberately not consulted: a SOAP fault arrives with status 500, and its
    // body holds the error code that Reply::error() looks for.
    if (head != Step::Ready) co_return std::nullopt;
    std::string out;
    std::string piece;
    for (;;) {
        const Step step = co_await exchange.next_piece(piece);
        if (step == Step::End) break;
        if (step == Step::Aborted) throw Error(std::string(kRouterStopped));
        if (step != Step::Piece) co_return std::nullopt;
        out += piece;
        // Tested after each piece, so at most one piece beyond the cap is held. Exactly 262144
        // bytes still pass; one more discards the whole answer, not just the excess.
        if (out.size() > kLanAnswerCap) co_return std::nullopt;
    }
    co_return out;
}

// An action's answer as miniupnpc reads it.
class Reply {
public:
    // The parser allocates a list that the destructor frees. Copying is disabled because two
    // copies would free the same list.
    explicit Reply(const std::string& body) { ParseNameValue(body.data(), static_cast<int>(body.size()), &data_); }
    ~Reply() { ClearNameValueList(&data_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    std::optional<std::string> value(const char* name) {
        const char* v = GetValueFromNameValueList(&data_, name);
        if (!v) return std::nullopt;
        // The pointer belongs to the parsed list, so the text is copied to outlive this Reply.
        return std::string(v);
    }
    // The gateway's error code, when the answer is a fault.
    std::optional<int> error() {
        const auto code = value("errorCode");
        if (!code) return std::nullopt;
        char* end = nullptr;
        const long n = std::strtol(code->c_str(), &end, 10);
        // An error code with no leading digits still counts as a fault, under the library's
        // unknown-error code; "718" gives 718.
        return end == code->c_str() ? UPNPCOMMAND_UNKNOWN_ERROR : static_cast<int>(n);
    }

private:
    NameValueParserData data_{};
};

// Posts one SOAP action, as miniupnpc writes it; the answer's body, or fails as miniupnpc's
// HTTP error when none came.
core::Task<std::string> soap(Net net, std::string control, std::string service, std::string action, Args args) {
    std::string body = "<?xml version=\"1.0\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       action + " xmlns:u=\"" + xml_text(service) + "\">";
    // Args is a vector, not a map, so the arguments go out in the order the caller listed them, as
    // UPnP requires. Names are written unescaped because they are literals in the callers; the
    // values are escaped.
    for (const auto& [name, value] : args) body += "<" + name + ">" + xml_text(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    core::HttpHeaders headers{{"Content-Type", "text/xml; charset=\"utf-8\""},
                              {"SOAPAction", "\"" + service + "#" + action + "\""}};
    auto posting = lan_request(net, "POST", std::move(control), std::move(headers), std::move(body));
    auto answer = co_await std::move(posting);
    // No whole answer, whether from a refused connection, a timeout or an oversized body, becomes
    // one HTTP error code. A stop does not reach this line, since lan_request throws it.
    if (!answer) fail(action, UPNPCOMMAND_HTTP_ERROR);
    co_return std::move(*answer);
}

// An action whose answer carries nothing but, on failure, its error code.
core::Task<void> soap_plain(Net net, std::string control, std::string service, std::string action, Args args) {
    // The action is copied while the other strings are moved, because fail() still needs its name
    // after the call.
    auto asking = soap(net, std::move(control), std::move(service), action, std::move(args));
    const std::string body = co_await std::move(asking);
    Reply reply(body);
    if (const auto code = reply.error()) fail(action, *code);
}

// An action's one answer value; fails with its error code, or `missing` without either.
core::Task<std::string> soap_value(Net net, std::string control, std::string service, std::string action, Args args,
                                   std::string name, int missing) {
    auto asking = soap(net, std::move(control), std::move(service), action, std::move(args));
    const std::string body = co_await std::move(asking);
    Reply reply(body);
    // The fault is looked for before the value, so the gateway's own code takes precedence over
    // `missing`.
    if (const auto code = reply.error()) fail(action, *code);
    auto value = reply.value(name.c_str());
    if (!value) fail(action, missing);
    co_return std::move(*value);
}

// Shared by AddPortMapping and AddAnyPortMapping, which take the same arguments. The empty remote
// host is UPnP's wildcard for any sender, and delete_port_mapping must send the same empty host to
// name the same mapping.
Args mapping_args(const AddMapping& m) {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(m.external_port)},
            {"NewProtocol", proto_upper(m.proto)},
            {"NewInternalPort", std::to_string(m.internal_port)},
            {"NewInternalClient", m.internal_client},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", std::string(map_description(m.proto))},
            {"NewLeaseDuration", std::to_string(m.lease)}};
}

// Reserved IPv4 blocks, as miniupnpc counts them: a gateway whose outside address lies in one
// is not connected to the Internet itself.
bool outside_address_usable(const std::string& text) {
    struct Block {
        std::uint32_t base;
        // The prefix length; it must be 1 to 32, since 0 would shift a 32-bit value by 32, which
        // is undefined.
        int bits;
    };
    static constexpr std::array<Block, 18> reserved{{{0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
                                                      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24},
                                                      {0xC01FC400, 24}, {0xC034C100, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
                                                      {0xC0AF3000, 24}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
                                                      {0xE0000000, 4},  {0xF0000000, 4}}};
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(text, ec);
    // Empty text and IPv6 addresses fail to parse here and count as unusable.
    if (ec) return false;
    const std::uint32_t v = ip.to_uint();
    // Compares only the prefix bits. For the block 0xAC100000 with 12 bits, 0xAC140101 shifted
    // right by 20 gives 0xAC1, equal to the block's, so it is reserved; 0xAC200001 gives 0xAC2 and
    // passes this block.
    for (const auto& b : reserved)
        if ((v >> (32 - b.bits)) == (b.base >> (32 - b.bits))) return false;
    return true;
}

// A device's description as miniupnpc reads it.
struct Described {
    std::string url;
    IGDdatas data{};
    bool igd = false;
};

// Lets miniupnpc turn the description's control paths into full URLs, based on the address the
// description came from. It works from data.first, so a caller that wants the second connection
// service swaps the two beforehand.
Gateway gateway_of(const Described& d) {
    IGDdatas data = d.data;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &data, d.url.c_str(), 0);
    Gateway gw;
    gw.address = urls.rootdescURL ? url_host(urls.rootdescURL) : std::string();
    gw.control = urls.controlURL ? urls.controlURL : "";
    gw.service = data.first.servicetype;
    // Left empty when the device has no IPv6 firewall service, which is how has_ipv6_firewall()
    // tells.
    if (urls.controlURL_6FC && urls.controlURL_6FC[0]) gw.control_6fc = urls.controlURL_6FC;
    gw.service_6fc = data.IPv6FC.servicetype;
    // Frees the strings that urls points to, so everything needed from them must be copied into gw
    // above this line.
    FreeUPNPUrls(&urls);
    return gw;
}

// Whether the gateway says its connection is up and has a public outside address.
core::Task<bool> connected_outside(Net net, Gateway gw) {
    // A failed action simply means "not online", and the search moves on to the next candidate.
    // The plain Error of a stop is not caught here and ends the search.
    try {
        auto status = soap_value(net, gw.control, gw.service, "GetStatusInfo", {}, "NewConnectionStatus", UPNPCOMMAND_UNKNOWN_ERROR);
        const std::string connection = co_await std::move(status);
        if (connection != "Connected") co_return false;
        auto outside = external_ip(net, gw);
        const std::string ip = co_await std::move(outside);
        co_return outside_address_usable(ip);
    } catch (const UpnpError&) {
        co_return false;
    }
}

}  // namespace

// Descriptions are fetched one after another in the order the answers arrived, and `found` keeps
// that order, so "first" in the two passes below means the earliest to answer. A device whose
// description cannot be fetched is skipped.
core::Task<Gateway> search(Net net, SearchOptions options) {
    auto asking = ssdp_search(std::move(options), net.stop);
    const auto answers = co_await std::move(asking);
    if (answers.empty()) throw UpnpError(UPNPCOMMAND_UNKNOWN_ERROR, "no gateway answered the search");
    std::vector<Described> found;
    for (const auto& a : answers) {
        auto fetching = lan_request(net, "GET", a.location, {}, std::nullopt);
        const auto xml = co_await std::move(fetching);
        if (!xml) continue;
        Described d;
        d.url = a.location;
        parserootdesc(xml->data(), static_cast<int>(xml->size()), &d.data);
        static constexpr std::string_view kCif = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:";
        // The prefix ends before the version number, so any version of the service marks the
        // device as a gateway.
        d.igd = std::string_view(d.data.CIF.servicetype).starts_with(kCif);
        found.push_back(std::move(d));
    }
    // First a gateway that is online, on either of its connection services; then any gateway.
    for (const auto& d : found) {
        if (!d.igd) continue;
        auto online = connected_outside(net, gateway_of(d));
        if (co_await std::move(online)) co_return gateway_of(d);
        if (!d.data.second.servicetype[0]) continue;
        Described other = d;
        // Puts the second connection service where gateway_of() reads, on a copy, so that `found`
        // is unchanged for the fallback pass.
        std::swap(other.data.first, other.data.second);
        auto other_online = connected_outside(net, gateway_of(other));
        if (co_await std::move(other_online)) co_return gateway_of(other);
    }
    // No candidate was online, so the earliest gateway is taken with its first service and without
    // asking it again.
    for (const auto& d : found)
        if (d.igd) co_return gateway_of(d);
    throw UpnpError(UPNPCOMMAND_UNKNOWN_ERROR, "no Internet gateway device found");
}

core::Task<void> add_port_mapping(Net net, Gateway gw, AddMapping m) {
    // In UPnP, external port 0 stands for all ports, so it is refused before anything is sent.
    if (m.external_port == 0) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "AddPortMapping refused: external port 0");
    auto asking = soap_plain(net, gw.control, gw.service, "AddPortMapping", mapping_args(m));
    co_await std::move(asking);
}

// The gateway may reserve a port other than m.external_port, so the caller must go by the returned
// one.
core::Task<std::uint16_t> add_any_port_mapping(Net net, Gateway gw, AddMapping m) {
    auto asking = soap_value(net, gw.control, gw.service, "AddAnyPortMapping", mapping_args(m), "NewReservedPort",
                             UPNPCOMMAND_INVALID_RESPONSE);
    const std::string reserved = co_await std::move(asking);
    char* end = nullptr;
    const unsigned long port = std::strtoul(reserved.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: an empty text, "40000x", "0" and "70000"
    // are all turned down.
    if (end == reserved.c_str() || *end || port == 0 || port > 65535)
        throw UpnpError(UPNPCOMMAND_INVALID_RESPONSE, "AddAnyPortMapping: no reserved port in the answer");
    co_return static_cast<std::uint16_t>(port);
}

core::Task<void> delete_port_mapping(Net net, Gateway gw, std::uint16_t external_port, Proto proto) {
    // These three values together identify a mapping, so they must match what was sent when it was
    // added.
    Args args{{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", proto_upper(proto)}};
    auto asking = soap_plain(net, gw.control, gw.service, "DeletePortMapping", std::move(args));
    co_await std::move(asking);
}

core::Task<std::string> external_ip(Net net, Gateway gw) {
    // Returned just as the gateway wrote it; connected_outside() is where the text gets parsed as
    // an address.
    auto asking = soap_value(net, gw.control, gw.service, "GetExternalIPAddress", {}, "NewExternalIPAddress",
                             UPNPCOMMAND_UNKNOWN_ERROR);
    co_return co_await std::move(asking);
}

core::Task<std::uint16_t> add_pinhole(Net net, Gateway gw, std::string internal_client, std::uint16_t port, Proto proto,
                                      std::uint32_t lease) {
    // Without this check the empty control URL would be turned away in lan_request and surface as
    // an HTTP error, hiding the real reason.
    if (!gw.has_ipv6_firewall()) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "the gateway has no IPv6 firewall control");
    // This service's argument names have no "New" prefix. The empty host and port 0 are wildcards
    // for the remote side, and the protocol is its IP number, 17 for UDP and 6 for TCP, where port
    // mappings send a word.
    Args args{{"RemoteHost", ""},
              {"RemotePort", "0"},
              {"InternalClient", std::move(internal_client)},
              {"InternalPort", std::to_string(port)},
              {"Protocol", std::to_string(proto == Proto::Udp ? 17 : 6)},
              {"LeaseTime", std::to_string(lease)}};
    auto asking = soap_value(net, gw.control_6fc, gw.service_6fc, "AddPinhole", std::move(args), "UniqueID",
                             UPNPCOMMAND_UNKNOWN_ERROR);
    const std::string id = co_await std::move(asking);
    char* end = nullptr;
    const unsigned long v = std::strtoul(id.c_str(), &end, 10);
    // Unlike a reserved port, an id of 0 is accepted; the upper limit is what fits the 16-bit
    // result.
    if (end == id.c_str() || *end || v > 65535) throw UpnpError(UPNPCOMMAND_INVALID_RESPONSE, "AddPinhole: no unique id in the answer");
    co_return static_cast<std::uint16_t>(v);
}

core::Task<void> update_pinhole(Net net, Gateway gw, std::uint16_t id, std::uint32_t lease) {
    if (!gw.has_ipv6_firewall()) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "the gateway has no IPv6 firewall control");
    // The lease argument is called NewLeaseTime here, while AddPinhole calls it LeaseTime.
    Args args{{"UniqueID", std::to_string(id)}, {"NewLeaseTime", std::to_string(lease)}};
    auto asking = soap_plain(net, gw.control_6fc, gw.service_6fc, "UpdatePinhole", std::move(args));
    co_await std::move(asking);
}

core::Task<void> delete_pinhole(Net net, Gateway gw, std::uint16_t id) {
    if (!gw.has_ipv6_firewall()) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "the gateway has no IPv6 firewall control");
    auto asking = soap_plain(net, gw.control_6fc, gw.service_6fc, "DeletePinhole", Args{{"UniqueID", std::to_string(id)}});
    co_await std::move(asking);
}

}  // namespace ovik::multiplayer::upnp
