/*
 * Plays a UPnP Internet gateway inside the test process. A search datagram reaches ssdp() on its
 * own thread, whose answer points at /rootDesc.xml on the embedded HTTP server; that description
 * lists control URLs under /ctl/, and POSTs to those land in control(). The HTTP handlers run on
 * the server's connection threads, so the scripted codes and recorded actions are shared with the
 * test's thread and guarded by mu_, while the counters and the stop flag are atomics. Both kinds
 * of thread must end before that state is destroyed.
 */
#include "fakes/gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace ovik::fakes {

namespace {

// Both service types appear in the description and again as the XML namespace of the replies, so a
// client sees the same string in each place.
constexpr const char* kIpConn = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kV6Fc = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

// The control URLs are relative and must stay under /ctl/, the prefix routed to control(). The
// event and SCPD paths have no route, so fetching them gives 404.
std::string description(bool v6fc) {
    std::string services =
        std::string("<service><serviceType>") + kIpConn +
        "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
        "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>";
    if (v6fc)
        services += std::string("<service><serviceType>") + kV6Fc +
                    "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId><controlURL>/ctl/IP6FCtl</controlURL>"
                    "<eventSubURL>/evt/IP6FCtl</eventSubURL><SCPDURL>/WANIP6FC.xml</SCPDURL></service>";
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>Fake gateway</friendlyName>"
           "<UDN>uuid:fake-gateway</UDN><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
           "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
           services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// The body is inserted without escaping, so callers pass well-formed XML.
std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

}  // namespace

FakeGateway::FakeGateway(Options options) : options_(std::move(options)) {
    http_.route("GET", "/rootDesc.xml", [this](const ReceivedRequest&, HttpReply& r) {
        // Counted before the delay, so a test can see that a slow description has been asked for
        // while it is still pending.
        ++descriptions_;
        // A false return means the server is stopping, so the handler gives up on the description.
        if (options_.description_delay.count() > 0 && !r.sleep_for(options_.description_delay)) return;
        r.respond(200, description(options_.ipv6_firewall), {{"Content-Type", "text/xml"}});
    });
    http_.route("POST", "/ctl/*", [this](const ReceivedRequest& req, HttpReply& r) { control(req, r); });

    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() is caught here too, since the setsockopt above merely fails on -1. The
    // check comes before thread_ starts: a throw with a joinable thread member would terminate the
    // process.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        throw std::runtime_error("fake gateway: cannot listen for SSDP");
    if (options_.on_lan) {
        // The outbound address: a connected UDP socket picks the route and sends nothing.
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_port = htons(80);
        out.sin_addr.s_addr = inet_addr("1.1.1.1");
        sockaddr_in self{};
        socklen_t self_len = sizeof self;
        if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&out), sizeof out) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&self), &self_len) == 0) {
            // Same group, second interface. The results of this step are not checked, so a machine
            // without an outbound route keeps just the loopback membership.
            m.imr_interface = self.sin_addr;
            ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        }
        if (probe >= 0) ::close(probe);
    }
    // 50,000 microseconds: recvfrom wakes every 50 ms on a quiet socket, which lets ssdp() notice
    // stop_ and bounds the wait in the destructor's join.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { ssdp(); });
}

// The descriptor is closed after the join, so ssdp() never reads from a closed one. The HTTP
// server is stopped explicitly because mu_, script_ and actions_ are declared after http_ and so
// are destroyed before it, while a handler could still be using them.
FakeGateway::~FakeGateway() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    http_.stop();
}

// Codes are appended, so repeated calls queue up. After script("AddPinhole", {606, 0}) the first
// call fails with 606, the second succeeds by its 0, and later ones succeed because the queue is
// empty.
void FakeGateway::script(const std::string& action, std::vector<int> codes) {
    std::lock_guard lock(mu_);
    auto& q = script_[action];
    q.insert(q.end(), codes.begin(), codes.end());
}

std::vector<FakeGateway::Action> FakeGateway::actions() const {
    std::lock_guard lock(mu_);
    return actions_;
}

// Filters the copy made by the other overload, which takes mu_ itself; locking here as well would
// deadlock, as the mutex is not recursive.
std::vector<FakeGateway::Action> FakeGateway::actions(const std::string& name) const {
    std::vector<Action> out;
    for (auto& a : actions())
        if (a.name == name) out.push_back(a);
    return out;
}

void FakeGateway::ssdp() {
    char buf[2048];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Covers the receive timeout as well as errors and empty datagrams; each goes back to the
        // stop_ check.
        if (n <= 0) continue;
        const std::string msg(buf, static_cast<std::size_t>(n));
        if (msg.rfind("M-SEARCH", 0) != 0) continue;
        std::smatch st;
        std::string search_target = "upnp:rootdevice";
        // Echoes the ST value the client searched for, matching the header name in either case;
        // without such a header the default above stands.
        if (std::regex_search(msg, st, std::regex("\r\nST: *([^\r]*)\r\n", std::regex::icase))) search_target = st[1];
        ++searches_;
        const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + search_target +
                                   "\r\nUSN: uuid:fake-gateway::" + search_target +
                                   "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 fake/1\r\nLOCATION: " + http_.url("/rootDesc.xml") +
                                   "\r\n\r\n";
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

void FakeGateway::control(const ReceivedRequest& req, HttpReply& reply) {
    std::string name;
    if (auto h = req.header("SOAPAction")) {
        std::string v = *h;
        // A value such as "urn:x:1#AddPinhole" with its quotes yields AddPinhole once the trailing
        // quote is stripped. Without a '#' the name stays empty, and the action is still recorded.
        if (auto hash = v.find('#'); hash != std::string::npos) name = v.substr(hash + 1);
        while (!name.empty() && (name.back() == '"' || name.back() == ' ')) name.pop_back();
    }
    Action action{name, {}};
    // Matches leaf elements whose tags are plain letters without attributes, so
    // <NewProtocol>UDP</NewProtocol> becomes args["NewProtocol"] = "UDP", while prefixed wrappers
    // such as u:AddPinhole are passed over. Entities in the text are not decoded.
    static const std::regex arg("<([A-Za-z]+)>([^<]*)</\\1>");
    for (std::sregex_iterator it(req.body.begin(), req.body.end(), arg), end; it != end; ++it) action.args[(*it)[1]] = (*it)[2];
    int code = 0;
    {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out and whatever the outcome, so a client that has its
        // answer can rely on the action being listed.
        actions_.push_back(action);
        auto& q = script_[name];
        if (!q.empty()) {
            code = q.front();
            q.pop_front();
        }
    }
    if (code != 0) {
        reply.respond(500,
                      envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                               "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                               std::to_string(code) + "</errorCode><errorDescription>scripted</errorDescription></UPnPError>"
                               "</detail></s:Fault>"),
                      {{"Content-Type", "text/xml; charset=\"utf-8\""}});
        return;
    }
    const bool v6 = req.path == "/ctl/IP6FCtl";
    std::string out;
    if (name == "GetStatusInfo")
        out = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
              "<NewUptime>100</NewUptime>";
    else if (name == "GetExternalIPAddress")
        out = "<NewExternalIPAddress>" + options_.external_ip + "</NewExternalIPAddress>";
    else if (name == "AddAnyPortMapping")
        out = "<NewReservedPort>" + std::to_string(options_.reserved_port) + "</NewReservedPort>";
    else if (name == "AddPinhole")
        out = "<UniqueID>17</UniqueID>";
    // An action without a branch above gets an empty success response. The namespace follows the
    // control URL, not the action's name.
    reply.respond(200,
                  envelope("<u:" + name + "Response xmlns:u=\"" + (v6 ? kV6Fc : kIpConn) + "\">" + out + "</u:" + name + "Response>"),
                  {{"Content-Type", "text/xml; charset=\"utf-8\""}});
}

}  // namespace ovik::fakes
