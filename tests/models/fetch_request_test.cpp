// The rules of a native provider request that need no network: which URLs a provider store
// admits, the redirect rule, the request builder, the body decoder and the argument reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ipc/arg_decode.hpp"
#include "models/native_fetch.hpp"
#include "models/request_body.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

// Builds a provider store as the JSON text `provider_url_check` takes: an array with one object
// per base, each with the same dummy key. The tests below that need another shape of store build
// their JSON by hand.
std::string store_of(std::initializer_list<const char*> bases) {
    Json list = Json::array();
    for (const char* b : bases) list.push_back(Json{{"baseUrl", b}, {"apiKey", "k"}});
    return list.dump();
}

TEST(ProviderUrlCheck, AdmitsOnlyPathsUnderABaseOfTheSameOrigin) {
    const struct {
        const char* base;
        const char* url;
        bool admitted;
    } cases[] = {
        {"http://localhost:1234/api/", "http://localhost:1234/api/vode/completions", true},
        {"http://localhost:1234/api/", "http://localhost:1234/API", true},
        {"http://localhost:1234/api/", "http://localhost:1234/api?x=1", true},
        {"http://localhost:1234/api/", "http://localhost:1234/api#frag", true},
        {"http://localhost:1234/api", "http://localhost:1234/api/", true},
        {"http://localhost:1234/API//", "http://localhost:1234/api/models", true},
        {"http://localhost:1234/api/", "http://localhost:1234/apis/models", false},
        {"http://localhost:1234/api/", "http://localhost:1234/ap", false},
        {"http://localhost:1234/api/", "http://localhost:1234/", false},
        {"http://localhost:1234/api/", "http://127.0.0.1:1234/api/models", false},
        {"http://localhost:1234/api/", "https://localhost:1234/api/models", false},
        {"http://localhost:1234/api/", "http://localhost:1235/api/models", false},
        {"http://localhost:11434", "http://localhost:11434/any/path/at/all", true},
        {"http://localhost:11434/", "http://LOCALHOST:11434/x", true},
        // Default ports are the same origin whether written or not.
        {"http://host.test/v1", "http://host.test:80/v1/chat", true},
        {"https://host.test:443/v1", "https://host.test/v1/chat", true},
        {"https://host.test/v1", "http://host.test/v1/chat", false},
        {"http://host.test/v1", "https://host.test/v1/chat", false},
        // Addresses compare by value.
        {"http://[::1]:8080/v1", "http://[0:0:0:0:0:0:0:1]:8080/v1/models", true},
        {"http://127.0.0.1:5001/", "http://0x7f.0.0.1:5001/api", true},
        // White space around either is not part of it.
        {"  http://host.test/v1\t", " http://host.test/v1/models\n", true},
        // Dot segments are resolved before the path is compared.
        {"http://host.test/v1", "http://host.test/v1/../admin", false},
        {"http://host.test/v1", "http://host.test/v1/a/../b", true},
        // Only http and https requests are admitted, whatever the base.
        {"ftp://host.test/", "ftp://host.test/file", false},
        {"http://host.test/", "file:///etc/passwd", false},
        {"http://host.test/", "not a url", false},
        {"not a url", "http://host.test/", false},
        {"blob:http://host.test/abc", "http://host.test/abc", false},
        // International names compare in their ASCII form.
        {"http://bücher.example/v1", "http://xn--bcher-kva.example/v1/x", true},
        {"http://BÜCHER.example/v1", "http://bücher.example/v1/x", true},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed pair
    // tells which row it was.
    for (const auto& c : cases)
        EXPECT_EQ(provider_url_check(store_of({c.base}), c.url), c.admitted) << c.base << " / " << c.url;
}

TEST(ProviderUrlCheck, ReadsEveryBaseOfEveryShapeOfStore) {
    // Port 9000 ties this URL to the speech-to-text bases below; none of the other bases in this
    // test shares its origin.
    const std::string url = "http://stt.test:9000/v1/audio/transcriptions";
    // The voice store: an object with a providers array; the speech endpoints count.
    const Json voice = {{"providers", Json::array({Json{{"ttsBaseUrl", "http://tts.test/"}, {"sttBaseUrl", "http://stt.test:9000/v1"}}})}};
    // The match comes from the second endpoint of the provider, so a check that stopped at
    // `ttsBaseUrl` would fail here.
    EXPECT_TRUE(provider_url_check(voice.dump(), url));
    EXPECT_TRUE(provider_url_check(voice.dump(), "http://tts.test/speech"));
    // Port 9001 belongs to neither endpoint. The same host with another port is another origin.
    EXPECT_FALSE(provider_url_check(voice.dump(), "http://stt.test:9001/v1/x"));

    // Later elements and members are tried; odd ones give nothing.
    const Json mixed = Json::array({"text", 5, nullptr, Json{{"baseUrl", 7}}, Json{{"baseUrl", "::bad::"}},
                                    Json{{"name", "no base"}}, Json{{"baseUrl", "http://other.test/"}, {"sttBaseUrl", "http://stt.test:9000/"}}});
    // Only the last element can admit the URL, and only by its `sttBaseUrl`, since its `baseUrl`
    // names another host. A true result therefore shows that text, numbers, null, a `baseUrl` that
    // is no string and one that is no URL are passed over without ending the search.
    EXPECT_TRUE(provider_url_check(mixed.dump(), url));

    // Text that is empty, is not JSON or holds no list of providers must give false and not throw,
    // because an exception would end the loop at that store.
    for (const std::string store : {"", "not json", "{}", R"({"providers":{}})", R"({"providers":"x"})", "42", "null", "[]"})
        EXPECT_FALSE(provider_url_check(store, url)) << store;
}

// The policy takes the next URL and the list of URLs already requested. `one` holds a single
// entry, so in the table the hop limit cannot be the reason for a Stop and each row tests only the
// origin rule. The path plays no part: `/elsewhere` is followed although the request began under
// `/v1`.
TEST(ProviderRedirectPolicy, FollowsSameOriginAndTheTlsUpgradeForNineHops) {
    const std::vector<std::string> one{"http://host.test/v1/a"};
    const struct {
        const char* next;
        Redirect expected;
    } cases[] = {
        {"http://host.test/v1/b", Redirect::Follow},
        {"http://host.test:80/elsewhere", Redirect::Follow},
        {"https://host.test/v1/b", Redirect::Follow},
        {"https://host.test:443/v1/b", Redirect::Follow},  // the default port is no explicit port
        {"https://host.test:8443/v1/b", Redirect::Stop},
        {"http://other.test/v1/b", Redirect::Stop},
        {"http://host.test:8080/v1/b", Redirect::Stop},
        {"ftp://host.test/v1/b", Redirect::Stop},
        {"not a url", Redirect::Stop},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_redirect_policy(c.next, one), c.expected) << c.next;

    // No downgrade, and the upgrade is judged from the last URL visited.
    const std::vector<std::string> tls{"https://host.test/a"};
    // The move from http to https is allowed in one direction only; here the last URL visited is
    // https and the next is http.
    EXPECT_EQ(provider_redirect_policy("http://host.test/a", tls), Redirect::Stop);
    const std::vector<std::string> moved{"http://host.test/a", "http://host.test/b"};
    EXPECT_EQ(provider_redirect_policy("https://host.test/c", moved), Redirect::Follow);

    std::vector<std::string> chain;
    // With nothing visited there is no origin to compare with, and the answer is Stop.
    EXPECT_EQ(provider_redirect_policy("http://host.test/x", chain), Redirect::Stop);
    // Nine entries are the first request and eight redirects, so `/x` would be the ninth redirect
    // and is still followed. The tenth entry added below makes the same target a tenth redirect,
    // which is stopped.
    for (int i = 0; i < 9; ++i) chain.push_back("http://host.test/" + std::to_string(i));
    EXPECT_EQ(provider_redirect_policy("http://host.test/x", chain), Redirect::Follow);
    chain.push_back("http://host.test/9");
    EXPECT_EQ(provider_redirect_policy("http://host.test/x", chain), Redirect::Stop);
}

// A method is trimmed, and `get`, ` head ` and `Delete` come out in capitals. An unfamiliar but
// well-formed one such as `PROPFIND` is kept, while one that is missing, empty or not a valid
// token (`GE T`, `G(T`) becomes POST. In this table GET and HEAD alone lose the body.
TEST(BuildProviderRequest, SettlesMethodBodyAndHeaders) {
    const struct {
        std::optional<std::string> given;
        const char* sent;
        bool has_body;
    } methods[] = {
        {std::nullopt, "POST", true}, {"get", "GET", false},   {" head ", "HEAD", false}, {"Delete", "DELETE", true},
        {"PATCH", "PATCH", true},     {"PROPFIND", "PROPFIND", true}, {"GE T", "POST", true}, {"", "POST", true},
        {"G(T", "POST", true},
    };
    for (const auto& m : methods) {
        // The same payload is offered for each method, so whether a body is present afterwards is
        // the builder's decision.
        const auto r = build_provider_request("http://h.test/", m.given, {}, "payload", false);
        EXPECT_EQ(r.method, m.sent) << m.given.value_or("(none)");
        EXPECT_EQ(r.body.has_value(), m.has_body) << m.sent;
        if (m.has_body) {
            EXPECT_EQ(*r.body, "payload");
        }
    }

    // Two of the three headers carry credentials. The last argument of the builder decides their
    // fate: false keeps all three, true leaves only `X-Title`.
    const std::map<std::string, std::string> headers{{"Authorization", "Bearer k"}, {"X-API-KEY", "k2"}, {"X-Title", "Qel"}};
    auto kept = build_provider_request(" http://h.test/x ", std::nullopt, headers, "", false);
    EXPECT_EQ(kept.url, " http://h.test/x ");  // sent as given
    EXPECT_EQ(kept.headers.size(), 3u);
    EXPECT_FALSE(kept.invalid);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test that
    // leaves the version after the slash open.
    EXPECT_EQ(kept.user_agent.rfind("qel-vode/", 0), 0u);
    auto stripped = build_provider_request("http://h.test/", std::nullopt, headers, "", true);
    // ASSERT stops the test here if the list has another size, because the next line indexes its
    // first element.
    ASSERT_EQ(stripped.headers.size(), 1u);
    EXPECT_EQ(stripped.headers[0].first, "X-Title");

    // A faulty header does not throw; the request comes back with `invalid` set. The rows cover a
    // space in the name, a line break in the value, an empty name and a value with bytes outside
    // ASCII.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Bad Name", "v"}, {"X-A", "line\r\nInjected: 1"}, {"", "v"}, {"X-B", "caf\xc3\xa9"}})
        EXPECT_EQ(build_provider_request("http://h.test/", std::nullopt, {{name, value}}, "", false).invalid, "builder error")
            << name;
}

// Returns the error's text, or an empty string when decoding succeeds. No expected failure is
// empty, so input that is wrongly accepted shows up as a mismatch.
std::string decode_failure(const std::string& text) {
    try {
        decode_body_b64(text);
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(RequestBody, DecodesCanonicalBase64AndNamesTheFirstFault) {
    EXPECT_EQ(decode_body_b64(""), "");
    EXPECT_EQ(decode_body_b64("QQ=="), "A");
    EXPECT_EQ(decode_body_b64("QUI="), "AB");
    EXPECT_EQ(decode_body_b64("QUJD"), "ABC");
    EXPECT_EQ(decode_body_b64("aGVsbG8gd29ybGQ="), "hello world");
    // The length is given because the expected bytes begin with a zero; built from the pointer
    // alone, the string would end there and be empty.
    EXPECT_EQ(decode_body_b64("AP8A/w=="), std::string("\x00\xff\x00\xff", 4));

    // Symbols are named by their decimal byte value, so 33 is `!` and 61 is `=`. A bad symbol is
    // reported ahead of a bad length: `QUJD!` has five characters, yet the message names the
    // symbol. In `QR==` the `R` stands for 17, binary 010001, and its low four bits belong to no
    // output byte; they must be zero, hence the invalid last symbol. `J` in `QUJ=` is 9, binary
    // 001001, and fails in its low two bits.
    const struct {
        const char* text;
        const char* failure;
    } cases[] = {
        {"QUJD!", "Invalid symbol 33, offset 4."},
        {"QU!D", "Invalid symbol 33, offset 2."},
        {"QUJD\n", "Invalid symbol 10, offset 4."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"=QUJ", "Invalid symbol 61, offset 0."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QUJD-_==", "Invalid symbol 45, offset 4."},
        {"QUJDR", "Invalid input length: 5"},
        {"Q", "Invalid input length: 1"},
        {"QUJDQ=", "Invalid symbol 61, offset 5."},
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ===", "Invalid symbol 61, offset 2."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_failure(c.text), c.failure) << c.text;
}

// Works like `decode_failure`, but for the argument reader and its own error type. The parameter
// is a Json, so a plain string literal passed in becomes a JSON string value.
std::string decode_req_failure(const Json& j) {
    try {
        ipc::ArgDecoder<NativeFetchReq>::decode(j);
        return "";
    } catch (const ipc::DecodeError& e) {
        return e.what();
    }
}

TEST(NativeFetchReqArgument, TakesTheObjectOrTheArrayForm) {
    // The null for `body_b64` must read as an absent value, which the last check on `o` confirms.
    const Json object = {{"url", "http://h.test/"}, {"method", "GET"}, {"headers", {{"a", "b"}}}, {"body", "x"}, {"body_b64", nullptr}};
    const auto o = ipc::ArgDecoder<NativeFetchReq>::decode(object);
    EXPECT_EQ(o.url, "http://h.test/");
    EXPECT_EQ(o.method, "GET");
    EXPECT_EQ(o.headers.at("a"), "b");
    EXPECT_EQ(o.body, "x");
    EXPECT_FALSE(o.body_b64);

    // In the array form position replaces name, in the order url, method, headers, body, body_b64.
    // Null in second place leaves the method unset.
    const auto a = ipc::ArgDecoder<NativeFetchReq>::decode(Json::array({"http://h.test/", nullptr, Json::object(), "", "QQ=="}));
    EXPECT_EQ(a.url, "http://h.test/");
    EXPECT_FALSE(a.method);
    EXPECT_EQ(a.body_b64, "QQ==");
    // Elements missing from the end take their defaults; the url alone is enough.
    const auto shortest = ipc::ArgDecoder<NativeFetchReq>::decode(Json::array({"http://h.test/"}));
    EXPECT_EQ(shortest.body, "");

    // An empty array lacks the url and is reported by its length, while six elements are one more
    // than the struct has and give a different message.
    EXPECT_EQ(decode_req_failure(Json::array()), "invalid length 0, expected struct NativeFetchReq with 5 elements");
    EXPECT_EQ(decode_req_failure(Json::array({"u", nullptr, Json::object(), "", nullptr, 1})),
              "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(decode_req_failure(Json{{"method", "GET"}}), "missing field `url`");
    EXPECT_EQ(decode_req_failure(Json{{"url", 5}}), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(decode_req_failure(Json{{"url", "u"}, {"headers", {{"a", 1}}}}), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(decode_req_failure("http://h.test/"), "invalid type: string \"http://h.test/\", expected struct NativeFetchReq");
}

}  // namespace
}  // namespace ovik::models
