#include "multiplayer/portmap/map_record.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace ovik::multiplayer {

std::string_view proto_name(Proto p) { return p == Proto::Udp ? "udp" : "tcp"; }

nlohmann::ordered_json serialize_map_record(const MapRecord& r) {
    nlohmann::ordered_json nonce = nullptr;
    if (r.nonce) nonce = nlohmann::ordered_json::array({(*r.nonce)[0], (*r.nonce)[1], (*r.nonce)[2]});
    return nlohmann::ordered_json{{"via", r.via},
                                  {"gateway", r.gateway},
                                  {"local_ip", r.local_ip},
                                  {"internal_port", r.internal_port},
                                  {"external_port", r.external_port},
                                  {"nonce", std::move(nonce)},
                                  {"lease", r.lease},
                                  {"proto", proto_name(r.proto)}};
}

MapRecord read_map_record(const nlohmann::json& j) { return ipc::ArgDecoder<MapRecord>::decode(j); }

std::string_view map_description(Proto p) { return p == Proto::Udp ? "Qel Vevu sync" : "Qel Vevu multiplayer"; }

boost::asio::ip::address_v4 pcp_gateway(const boost::asio::ip::address_v4& local) {
    return boost::asio::ip::address_v4((local.to_uint() & 0xFFFFFF00u) | 1u);
}

namespace {

bool reads_as_ip(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

[[noreturn]] void bad_record() { throw Error("bad record"); }

}  // namespace

void check_removable(const MapRecord& r) {
    if (r.internal_port == 0 || !reads_as_ip(r.gateway)) bad_record();
    if (r.via == "upnp" || r.via == "natpmp") return;
    if (r.via == "pcp") {
        if (!reads_as_ip(r.local_ip) || !r.nonce) bad_record();
        return;
    }
    bad_record();
}

bool check_renewable(const MapRecord& r) {
    if (r.lease == 0) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(r.local_ip, ec);
    if (ec) bad_record();
    return true;
}

}  // namespace ovik::multiplayer

namespace ovik::ipc {

multiplayer::Proto ArgDecoder<multiplayer::Proto>::decode(const Json& j) {
    const auto word = ArgDecoder<std::string>::decode(j);
    if (word == "tcp") return multiplayer::Proto::Tcp;
    if (word == "udp") return multiplayer::Proto::Udp;
    throw DecodeError("unknown variant `" + word + "`, expected `tcp` or `udp`");
}

std::array<std::uint32_t, 3> ArgDecoder<std::array<std::uint32_t, 3>>::decode(const Json& j) {
    if (!j.is_array()) type_mismatch(j, "an array of length 3");
    if (j.size() != 3) throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected an array of length 3");
    return {ArgDecoder<std::uint32_t>::decode(j[0]), ArgDecoder<std::uint32_t>::decode(j[1]),
            ArgDecoder<std::uint32_t>::decode(j[2])};
}

}  // namespace ovik::ipc
