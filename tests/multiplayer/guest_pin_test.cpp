// The pinned TLS of the guest's requests and the reply limits, against scripted hosts.
#include "multiplayer/guest_fixture.hpp"

#include "multiplayer/guest_http.hpp"
#include "remote/self_signed_cert.hpp"

namespace ovik::test {
namespace {

using multiplayer::GuestCall;

class GuestPin : public GuestSide {
protected:
    multiplayer::GuestReply send(const std::string& pin, const std::string& addr, GuestCall call = {}) {
        if (call.route.empty()) call.route = "/mp/turn";
        return run(multiplayer::guest_call(http, guest.tunnels, pin, addr, call));
    }
    std::string outcome(const std::string& pin, const std::string& addr, GuestCall call = {}) {
        auto r = send(pin, addr, std::move(call));
        return r.failure.value_or("ok " + std::to_string(r.status));
    }
};

TEST_F(GuestPin, OnlyTheFingerprintDecides) {
    host.script("/mp/turn", {Reply{}});
    std::string upper = fp;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced = fp;
    spaced[10] = ' ';
    const auto other = multiplayer::mp_fingerprint(multiplayer::make_self_signed_pair().cert_pem);
    const std::vector<std::pair<std::string, std::string>> cases{
        {fp, "ok 200"},           {upper, "ok 200"},          {fp.substr(0, 63), "pin"},
        {fp + "0", "pin"},        {spaced, "pin"},            {"", "pin"},
        {other, "pin"},
    };
    for (const auto& [pin, want] : cases) EXPECT_EQ(outcome(pin, host.addr()), want) << pin;
    EXPECT_EQ(outcome(fp, closed_addr()), "unreachable");
    EXPECT_EQ(outcome(fp, "ws://127.0.0.1:9/v1/join/short"), "relay_unreachable");
}

TEST_F(GuestPin, ExpiredAndOtherNameCertificatesPassOnTheirHash) {
    remote::SelfSignedSpec expired{"qel-chat-multiplayer", {}, std::pair<std::string, std::string>{"20010101000000Z", "20020101000000Z"}, 0};
    remote::SelfSignedSpec named{"other.example", {"other.example"}, std::nullopt, 3600};
    for (const auto& spec : {expired, named}) {
        const auto p = remote::make_self_signed(spec);
        fakes::FakeMpHost other(p.cert_pem, p.key_pem);
        other.script("/mp/turn", {Reply{}});
        EXPECT_EQ(outcome(multiplayer::mp_fingerprint(p.cert_pem), other.addr()), "ok 200") << spec.common_name;
        EXPECT_EQ(outcome(fp, other.addr()), "pin") << spec.common_name;
    }
}

TEST_F(GuestPin, RepliesAreReadWithinTheirLimits) {
    const std::string mib(multiplayer::kReplyLimit, 'x');
    Reply refusal_long{500, "application/json", R"({"error":"text_busy","pad":")" + std::string(70000, 'p') + "\"}"};
    Reply declared{200, "application/json", "{}"};
    declared.declared_length = std::to_string(multiplayer::kReplyLimit + 1);
    Reply unsized{200, "application/json", mib + "x"};
    unsized.no_length = true;
    struct Case {
        const char* what;
        Reply reply;
        std::string want;
    };
    const std::vector<Case> cases{
        {"limit", Reply{200, "application/json", mib}, "ok 200"},
        {"one over", Reply{200, "application/json", mib + "x"}, "too_big"},
        {"one over, no length", unsized, "too_big"},
        {"declared over", declared, "too_big"},
        {"refusal word", Reply{500, "application/json", R"({"error":"text_busy"})"}, "text_busy"},
        {"refusal over 64 KiB", refusal_long, "http_500"},
        {"html", Reply{502, "text/html", "<html>bad gateway</html>"}, "http_502"},
        {"word not text", Reply{409, "application/json", R"({"error":7})"}, "http_409"},
        {"too deep", Reply{409, "application/json", std::string(200, '[') + std::string(200, ']')}, "http_409"},
    };
    for (const auto& c : cases) {
        host.script("/mp/text", {c.reply});
        GuestCall call;
        call.route = "/mp/text";
        EXPECT_EQ(outcome(fp, host.addr(), call), c.want) << c.what;
    }
}

}  // namespace
}  // namespace ovik::test
