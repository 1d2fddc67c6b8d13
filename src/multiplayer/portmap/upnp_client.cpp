#include "multiplayer/portmap/upnp_client.hpp"

#include <cstring>
#include <string_view>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace ovik::multiplayer::upnp {

struct Gateway::Impl {
    UPNPUrls urls{};
    IGDdatas data{};
    ~Impl() { FreeUPNPUrls(&urls); }
};

namespace {

const char* proto_upper(Proto p) { return p == Proto::Udp ? "UDP" : "TCP"; }

[[noreturn]] void fail(std::string_view action, int code) {
    const char* known = strupnperror(code);
    std::string text = std::string(action) + " failed: " + std::to_string(code);
    if (known) text += std::string(" ") + known;
    throw UpnpError(code, text);
}

// The host of an http URL, without brackets or a port.
std::string url_host(std::string_view url) {
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    url = url.substr(0, url.find('/'));
    if (!url.empty() && url.front() == '[') return std::string(url.substr(1, url.find(']') - 1));
    return std::string(url.substr(0, url.rfind(':')));
}

}  // namespace

Gateway::Gateway(std::unique_ptr<Impl> impl, std::string address) : impl_(std::move(impl)), address_(std::move(address)) {}
Gateway::~Gateway() = default;

bool Gateway::has_ipv6_firewall() const {
    return impl_->urls.controlURL_6FC && impl_->urls.controlURL_6FC[0] && impl_->data.IPv6FC.servicetype[0];
}

void Gateway::add_port_mapping(const AddMapping& m) const {
    if (m.external_port == 0) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "AddPortMapping refused: external port 0");
    const auto ext = std::to_string(m.external_port), in = std::to_string(m.internal_port), lease = std::to_string(m.lease);
    const std::string desc(map_description(m.proto));
    const int r = UPNP_AddPortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(), in.c_str(),
                                      m.internal_client.c_str(), desc.c_str(), proto_upper(m.proto), "", lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) fail("AddPortMapping", r);
}

std::uint16_t Gateway::add_any_port_mapping(const AddMapping& m) const {
    const auto ext = std::to_string(m.external_port), in = std::to_string(m.internal_port), lease = std::to_string(m.lease);
    const std::string desc(map_description(m.proto));
    char reserved[16] = {};
    const int r = UPNP_AddAnyPortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(), in.c_str(),
                                         m.internal_client.c_str(), desc.c_str(), proto_upper(m.proto), "", lease.c_str(),
                                         reserved);
    if (r != UPNPCOMMAND_SUCCESS) fail("AddAnyPortMapping", r);
    char* end = nullptr;
    const unsigned long port = std::strtoul(reserved, &end, 10);
    if (end == reserved || *end || port == 0 || port > 65535)
        throw UpnpError(UPNPCOMMAND_INVALID_RESPONSE, "AddAnyPortMapping: no reserved port in the answer");
    return static_cast<std::uint16_t>(port);
}

void Gateway::delete_port_mapping(std::uint16_t external_port, Proto proto) const {
    const auto ext = std::to_string(external_port);
    const int r = UPNP_DeletePortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(), proto_upper(proto), "");
    if (r != UPNPCOMMAND_SUCCESS) fail("DeletePortMapping", r);
}

std::string Gateway::external_ip() const {
    char ip[64] = {};
    const int r = UPNP_GetExternalIPAddress(impl_->urls.controlURL, impl_->data.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS) fail("GetExternalIPAddress", r);
    return ip;
}

std::uint16_t Gateway::add_pinhole(const std::string& internal_client, std::uint16_t port, Proto proto, std::uint32_t lease) const {
    if (!has_ipv6_firewall()) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "the gateway has no IPv6 firewall control");
    const auto in = std::to_string(port), l = std::to_string(lease), p = std::to_string(proto == Proto::Udp ? 17 : 6);
    char id[16] = {};
    const int r = UPNP_AddPinhole(impl_->urls.controlURL_6FC, impl_->data.IPv6FC.servicetype, "", "0", internal_client.c_str(),
                                  in.c_str(), p.c_str(), l.c_str(), id);
    if (r != UPNPCOMMAND_SUCCESS) fail("AddPinhole", r);
    char* end = nullptr;
    const unsigned long v = std::strtoul(id, &end, 10);
    if (end == id || *end || v > 65535) throw UpnpError(UPNPCOMMAND_INVALID_RESPONSE, "AddPinhole: no unique id in the answer");
    return static_cast<std::uint16_t>(v);
}

void Gateway::update_pinhole(std::uint16_t id, std::uint32_t lease) const {
    if (!has_ipv6_firewall()) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "the gateway has no IPv6 firewall control");
    const auto i = std::to_string(id), l = std::to_string(lease);
    const int r = UPNP_UpdatePinhole(impl_->urls.controlURL_6FC, impl_->data.IPv6FC.servicetype, i.c_str(), l.c_str());
    if (r != UPNPCOMMAND_SUCCESS) fail("UpdatePinhole", r);
}

void Gateway::delete_pinhole(std::uint16_t id) const {
    if (!has_ipv6_firewall()) throw UpnpError(UPNPCOMMAND_INVALID_ARGS, "the gateway has no IPv6 firewall control");
    const auto i = std::to_string(id);
    const int r = UPNP_DeletePinhole(impl_->urls.controlURL_6FC, impl_->data.IPv6FC.servicetype, i.c_str());
    if (r != UPNPCOMMAND_SUCCESS) fail("DeletePinhole", r);
}

std::unique_ptr<Gateway> search(const SearchOptions& options) {
    int error = 0;
    UPNPDev* devices = upnpDiscover(options.delay_ms, options.multicast_if.empty() ? nullptr : options.multicast_if.c_str(),
                                    nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) throw UpnpError(error ? error : -1, "no gateway answered the search");
    auto impl = std::make_unique<Gateway::Impl>();
    char lan[64] = {};
    const int found = UPNP_GetValidIGD(devices, &impl->urls, &impl->data, lan, sizeof lan);
    const std::string address = found > 0 && impl->urls.rootdescURL ? url_host(impl->urls.rootdescURL) : std::string();
    freeUPNPDevlist(devices);
    // 1: connected; 2: an IGD that reports itself otherwise (a reserved outside address, say).
    if (found != 1 && found != 2) throw UpnpError(-1, "no Internet gateway device found");
    return std::make_unique<Gateway>(std::move(impl), std::move(address));
}

}  // namespace ovik::multiplayer::upnp
