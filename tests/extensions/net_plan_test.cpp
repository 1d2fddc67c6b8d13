// Request plans: the rules of a request's shape in their order, the headers on the wire and
// the readable URL, with a stand-in resolver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/net_plan.hpp"

using namespace ovik;
using namespace ovik::extensions;
using models::IpAddr;

namespace {

const std::vector<std::string> kUsable = {"api.service.test", "cdn.service.test"};
// An entry matches on host and port together, so localhost:8081 is not covered by the one for
// 8080. The IPv6 host is kept in its brackets, as it stands in a URL.
const std::vector<LocalService> kLocal = {{"localhost", 8080}, {"127.0.0.1", 80}, {"[::1]", 80}};

// The repeated address checks that plans drop duplicates. The second host mixes a public address
// with a private one, and that one private address refuses the request. Hosts given as addresses
// find no entry here and still pass as local services, so they don't depend on a lookup.
std::vector<IpAddr> resolve(const std::string& host, std::uint16_t) {
    if (host == "api.service.test") return {*IpAddr::parse("93.184.216.34"), *IpAddr::parse("93.184.216.34"), *IpAddr::parse("2606:2800::1")};
    if (host == "cdn.service.test") return {*IpAddr::parse("93.184.216.35"), *IpAddr::parse("10.0.0.5")};
    if (host == "localhost") return {*IpAddr::parse("127.0.0.1")};
    return {};
}

PlanResult build(ExtRequest req) { return PlanBuilder().plan(req, kUsable, kLocal, resolve); }

// Empty when a plan was built.
std::string code_of(const PlanResult& r) {
    if (const auto* e = std::get_if<NetError>(&r)) return net_error_code(*e);
    return "";
}

// The body is absent, not empty. The difference matters, because a GET with an empty string as its
// body is refused with net_body_not_allowed.
ExtRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt}; }

}  // namespace

// OPTIONS with an unreadable URL answers net_method, so the method is judged before the URL. A
// plain http or loopback address passes when its host and port are a registered local service, and
// otherwise meets the scheme, address and host rules.
TEST(NetPlan, RulesApplyInTheirOrder) {
    const std::string base = "https://api.service.test/";
    struct Case {
        ExtRequest req;
        std::string code;
    };
    // The limits are tried on both sides. `base` has 25 characters, so 8167 letters fill the URL
    // to exactly 8192, which passes, and one more is refused. A body may have 65536 bytes but not
    // 65537.
    const std::vector<Case> cases = {
        {{"get", base, {}, {}}, ""},
        {{"OPTIONS", "nonsense", {}, {}}, "net_method"},
        {{"TRACE", base, {}, {}}, "net_method"},
        {{"CONNECT", base, {}, {}}, "net_method"},
        {get(base + std::string(8192 - base.size(), 'a')), ""},
        {get(base + std::string(8193 - base.size(), 'a')), "net_url_too_long"},
        {get("not a url"), "net_bad_url"},
        {get("mailto:someone@service.test"), "net_bad_url"},
        {get("https://user@api.service.test/"), "net_user_info"},
        {get("https://user:pw@api.service.test/"), "net_user_info"},
        {get("http://api.service.test/"), "net_https_only"},
        {get("ws://api.service.test/"), "net_https_only"},
        {get("ftp://api.service.test/"), "net_https_only"},
        {get("https://93.184.216.34/"), "net_ip_literal"},
        {get("https://[2606:2800::1]/"), "net_ip_literal"},
        {get("https://localhost/"), "net_bad_host"},
        {get("https://printer.local/"), "net_bad_host"},
        {get("https://host.123/"), "net_bad_host"},
        {get("https://other.service.test/"), "net_undeclared_host"},
        {get("http://localhost:8080/x"), ""},
        {get("http://127.0.0.1/"), ""},
        {get("http://[::1]/"), ""},
        {get("http://localhost:8081/"), "net_https_only"},
        {get("https://cdn.service.test/"), "net_refused_range:10.0.0.5"},
        {{"GET", base, {}, std::string()}, "net_body_not_allowed"},
        {{"HEAD", base, {}, std::string("x")}, "net_body_not_allowed"},
        {{"POST", base, {}, std::string(65536, 'b')}, ""},
        {{"POST", base, {}, std::string(65537, 'b')}, "net_body_too_large"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(build(c.req)), c.code) << c.req.method << " " << c.req.url.substr(0, 80);
}

// A refusal names the header in lower case when its name is usable, and gives the bare net_header
// code when the name itself is bad, as with a blank, a colon, no characters or 65 of them. Names
// are compared without regard to case, so X-A and x-a are duplicates.
TEST(NetPlan, HeaderRules) {
    auto with = [](HeaderList h) { return code_of(build({"GET", "https://api.service.test/", std::move(h), {}})); };
    struct Case {
        HeaderList headers;
        std::string code;
    };
    // The last two cases fix an order: 32 equal headers are refused as duplicates, while 33 are
    // refused for their number before the duplicates are looked at.
    const std::vector<Case> cases = {
        {{{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"Accept", "a/b"}}, ""},
        {{{"X-Forwarded-For", "1"}}, "net_header:x-forwarded-for"},
        {{{"Sec-Fetch-Mode", "cors"}}, "net_header:sec-fetch-mode"},
        {{{"Proxy-Authorization", "x"}}, "net_header:proxy-authorization"},
        {{{"COOKIE", "a=b"}}, "net_header:cookie"},
        {{{"Origin", "x"}}, "net_header:origin"},
        {{{"Accept-Encoding", "gzip"}}, "net_header:accept-encoding"},
        {{{"a b", "x"}}, "net_header"},
        {{{"a:b", "x"}}, "net_header"},
        {{{"", "x"}}, "net_header"},
        {{{std::string(65, 'n'), "x"}}, "net_header"},
        {{{"x-a", "line\nfeed"}}, "net_header:x-a"},
        {{{"x-a", std::string(4097, 'v')}}, "net_header:x-a"},
        {{{"x-a", "tab\tok"}}, ""},
        {{{"X-A", "1"}, {"x-a", "2"}}, "net_header:x-a"},
        {HeaderList(32, {"x", "1"}), "net_header:x"},
        {HeaderList(33, {"x", "1"}), "net_too_many_headers"},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.headers), c.code) << (c.headers.empty() ? "" : c.headers[0].first);
}

TEST(NetPlan, PlanHoldsExactlyWhatIsSent) {
    // Packs several normalisations into one request: a lower-case method, a host with capitals,
    // the default port written out, and escapes for a plain letter and for a hidden character.
    const auto r = build({"post", "https://API.service.test:443/a%41%E2%80%AE?q=1", {{"X-Key", "k"}, {"accept", "text/x"}}, {}});
    ASSERT_EQ(code_of(r), "");
    const auto& p = std::get<RequestPlan>(r);
    EXPECT_EQ(p.method, "POST");
    // What goes on the wire has its host in lower case and loses :443, but the escapes stay as the
    // extension wrote them.
    EXPECT_EQ(p.url, "https://api.service.test/a%41%E2%80%AE?q=1");
    // The display form decodes %41 to A. It keeps %E2%80%AE encoded, since that is the
    // right-to-left override, which could make the address read differently from what it is.
    EXPECT_EQ(p.url_decoded, "https://api.service.test/aA%E2%80%AE?q=1");
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.addrs, (std::vector<std::string>{"93.184.216.34", "2606:2800::1"}));
    EXPECT_FALSE(p.local_service);
    // A POST without a body is planned with an empty one, hence the content-length of 0 added by
    // the app.
    ASSERT_TRUE(p.body);
    EXPECT_EQ(*p.body, "");
    EXPECT_EQ(p.body_bytes, 0u);
    std::vector<std::string> lines;
    for (const auto& h : p.headers) lines.push_back(h.name + "=" + h.value + "/" + h.by);
    // Order and origin are part of the plan: host and user-agent first, then the extension's
    // headers in the order given, then what the app adds. The extension brought its own accept, so
    // the app adds none.
    EXPECT_EQ(lines, (std::vector<std::string>{"host=api.service.test/app", "user-agent=QelVode-Extension/1/app",
                                               "x-key=k/extension", "accept=text/x/extension", "content-length=0/app"}));
    const auto j = plan_json(p);
    EXPECT_EQ(j["addrs"][0].dump(), R"({"ip":"93.184.216.34","cdn":null})");

    const auto other = build({"DELETE", "https://api.service.test:8443", {}, {}});
    const auto& d = std::get<RequestPlan>(other);
    EXPECT_EQ(d.port, 8443);
    // A port other than the default has to appear in the host header.
    EXPECT_EQ(d.headers[0].value, "api.service.test:8443");
    EXPECT_EQ(d.headers[2].name, "accept");
    // Index 2 and the last header are both accept, so there are three headers and no
    // content-length: DELETE, unlike POST, gets no empty body.
    EXPECT_EQ(d.headers.back().name, "accept");
    EXPECT_FALSE(d.body);
    // An empty path is written as a slash.
    EXPECT_EQ(d.url, "https://api.service.test:8443/");
}

TEST(NetPlan, LookupsAndTheFormCheck) {
    // check_form does no lookup. For a host name net_dns is its best answer: the rules ahead of
    // the lookup passed. A local address needs no lookup and comes back without an error.
    EXPECT_EQ(code_of(PlanBuilder().check_form(get("https://api.service.test/"), kUsable, kLocal)), "net_dns");
    EXPECT_EQ(code_of(PlanBuilder().check_form(get("http://127.0.0.1/"), kUsable, kLocal)), "");
    EXPECT_EQ(code_of(PlanBuilder().check_form(get("https://other.service.test/"), kUsable, kLocal)), "net_undeclared_host");
    // A policy that takes loopback for public lets a fake stand in for a declared host.
    PlanPolicy open;
    open.category = [](const IpAddr&) { return std::optional<models::IpCategory>(); };
    const auto r = PlanBuilder(open).plan(get("https://cdn.service.test/"), kUsable, {}, resolve);
    EXPECT_EQ(code_of(r), "");
}

TEST(NetPlan, ReadableShowsHiddenCharactersEncoded) {
    // %41 and %2b are decoded, a literal plus stays a plus and is not read as a blank, and %zz is
    // kept because it is no valid escape.
    EXPECT_EQ(readable("https://h.test/%41%2b+%zz"), "https://h.test/A++%zz");
    // The zero-width space and the soft hyphen would be invisible, so they keep their escapes. A
    // byte that is not UTF-8 becomes the replacement character.
    EXPECT_EQ(readable("https://h.test/%E2%80%8B%C2%AD%FF"), "https://h.test/%E2%80%8B%C2%AD\xEF\xBF\xBD");
    // The escaped newline stays encoded, while the two bytes of an ordinary letter are decoded
    // together.
    EXPECT_EQ(readable("https://h.test/%0A%c3%a9"), "https://h.test/%0A\xC3\xA9");
}

// A null body counts as absent. Refused are a missing url, an unknown member, a header that is not
// a pair, a body that is not text, and a value that is not an object.
TEST(NetPlan, RequestReadAcceptsOnlyItsOwnShape) {
    using nlohmann::json;
    EXPECT_TRUE(ext_request_read(json{{"method", "GET"}, {"url", "u"}}));
    EXPECT_TRUE(ext_request_read(
        json{{"method", "GET"}, {"url", "u"}, {"headers", json::array({json::array({"a", "b"})})}, {"body", nullptr}}));
    EXPECT_FALSE(ext_request_read(json{{"method", "GET"}}));
    EXPECT_FALSE(ext_request_read(json{{"method", "GET"}, {"url", "u"}, {"extra", 1}}));
    EXPECT_FALSE(ext_request_read(json{{"method", "GET"}, {"url", "u"}, {"headers", json::array({json::array({"a"})})}}));
    EXPECT_FALSE(ext_request_read(json{{"method", "GET"}, {"url", "u"}, {"body", 3}}));
    EXPECT_FALSE(ext_request_read(json::array()));
}
