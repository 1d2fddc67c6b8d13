// The runtime under load, measured on the real program: p99 of card_list over a 1,000-card
// library through the bridge while 200 provider streams and a model download run, against the
// same p99 with nothing else running, in the same run. The streams come from a loopback
// provider (one event every 20 ms each) on a second web view; the download is a two-part model
// served at 25 MB/s by a loopback hub. Also prints the program's thread count idle, with 50
// streams and with 200 streams (goal: the same). Prints
//   "card_list p50: idle X ms, under load Y ms"
//   "db_card_count (a small answer) ...": the same for a call whose answer is one number
//   "card_list p99: idle X ms, under load Y ms, ratio R (goal <= 2.0)"
//   "threads: idle A, 50 streams B, 200 streams C"
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/http_server.hpp"
#include "fakes/openai_server.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovik::test::BridgeClient;
using ovik::test::Json;

namespace {

constexpr int kCards = 1000;
constexpr int kStreams = 200;
constexpr int kSamples = 400;
constexpr std::size_t kPartBytes = 256u << 20;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "runtime_load: %s\n", why.c_str());
    std::exit(1);
}

Json must(const ovik::test::Reply& r, const char* what) {
    if (!r.ok) fail(std::string(what) + " failed: " + r.error);
    return r.value;
}

int thread_count(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

pid_t program_pid(const fs::path& home) {
    // The program is the only process whose environment names this home.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.filename() != "qel-vevu") continue;
        const std::string env = ovik::test::read_file(entry.path() / "environ");
        if (env.find("HOME=" + home.string() + '\0') != std::string::npos) return std::stoi(name);
    }
    fail("the program's process was not found");
}

// A web view that starts calls and throws every message away: the provider streams' side.
class Firehose {
public:
    Firehose(std::uint16_t port, const std::string& token) : ws_(ioc_) {
        namespace beast = boost::beast;
        beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws_.set_option(beast::websocket::stream_base::decorator(
            [token](beast::websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
        ws_.read_message_max(64u << 20);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc?window=popout-load");
        reader_ = std::thread([this] {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code ec;
            while (!ec) {
                ws_.read(buffer, ec);
                buffer.consume(buffer.size());
                ++messages;
            }
        });
    }
    ~Firehose() {
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        reader_.join();
    }
    void send(const Json& msg) {
        // The reader only reads; writes come from this one caller.
        ws_.text(true);
        ws_.write(boost::asio::buffer(msg.dump()));
    }
    std::atomic<std::uint64_t> messages{0};

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    std::thread reader_;
};

struct Latency {
    double p50 = 0, p99 = 0;
};

Latency latency(BridgeClient& page, const std::string& cmd, std::size_t answer_size) {
    std::vector<double> ms;
    for (int i = 0; i < kSamples; ++i) {
        const auto start = Clock::now();
        const auto r = page.invoke(cmd, Json::object(), 30s);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r.ok || r.value.size() != answer_size) fail(cmd + " answered " + r.error);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[static_cast<std::size_t>(0.99 * static_cast<double>(ms.size()))]};
}

}  // namespace

int main() {
    const fs::path home = ovik::test::make_temp_dir();
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};

    ovik::fakes::OpenAiServer provider("sk-load");
    provider.set_plan({.events = 1'000'000, .pacing = 20ms});

    // Two parts of one model, streamed slowly with their declared lengths.
    ovik::fakes::HttpServer hub;
    for (const char* part : {"/load/model/resolve/main/model-00001-of-00002.gguf", "/load/model/resolve/main/model-00002-of-00002.gguf"}) {
        hub.route("GET", part, [](const ovik::fakes::ReceivedRequest&, ovik::fakes::HttpReply& reply) {
            reply.start(200, {{"Content-Type", "application/octet-stream"}}, kPartBytes);
            const std::string chunk(256u << 10, 'g');
            for (std::size_t sent = 0; sent < kPartBytes; sent += chunk.size()) {
                if (!reply.write(chunk) || !reply.sleep_for(10ms)) return;
            }
        });
    }

    ovik::test::Running app(home, {"OVIK_MODEL_HUB=" + hub.base_url() + "/", "OVIK_MODEL_HUB_MIRROR=" + hub.base_url() + "/"});
    const pid_t pid = program_pid(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    page->keep_log(false);
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    must(page->invoke("vault_init", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                     {"keychainAccount", "bench-load-" + std::to_string(::getpid())},
                                     {"username", "reader"},
                                     {"password", "a long enough password"},
                                     {"remember", false}}, 60s), "vault_init");
    must(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}), "claim_data_root");
    must(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s), "db_init");
    must(page->invoke("settings_set", {{"key", "providers"}, {"value", Json::array({{{"id", "load"}, {"baseUrl", provider.base_url()}}}).dump()}}),
         "settings_set");
    for (int i = 0; i < kCards; ++i) {
        const Json card = {{"spec", "ovik_card"},
                           {"spec_version", "1.0"},
                           {"id", "card-" + std::to_string(i)},
                           {"data", {{"name", "Card " + std::to_string(i)}, {"description", "A keeper of storms, number " + std::to_string(i)}}}};
        must(page->invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", false}}, 30s), "card_save");
    }

    std::fprintf(stderr, "runtime_load: %d cards saved\n", kCards);
    latency(*page, "card_list", kCards);  // warm the page cache
    const Latency idle = latency(*page, "card_list", kCards);
    const Latency idle_small = latency(*page, "db_card_count", 1);
    const int idle_threads = thread_count(pid);

    std::fprintf(stderr, "runtime_load: idle p99 %.2f ms\n", idle.p99);
    Firehose load(app.port, app.token);
    const Json body = {{"model", "m"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    auto start_stream = [&](int i) {
        const Json req = {{"url", provider.base_url() + "/chat/completions"},
                          {"method", "POST"},
                          {"headers", {{"authorization", "Bearer sk-load"}, {"content-type", "application/json"}}},
                          {"body", body.dump()}};
        load.send({{"t", "invoke"}, {"id", 1000 + i}, {"cmd", "provider_fetch_native"},
                   {"args", {{"id", "load-" + std::to_string(i)}, {"req", req}, {"onEvent", {{"__channel", 1000 + i}}}}}});
    };
    for (int i = 0; i < 50; ++i) start_stream(i);
    std::this_thread::sleep_for(2s);
    const int threads_50 = thread_count(pid);
    for (int i = 50; i < kStreams; ++i) start_stream(i);
    load.send({{"t", "invoke"}, {"id", 1}, {"cmd", "gguf_download"},
               {"args", {{"repo", "load/model"},
                         {"files", Json::array({"model-00001-of-00002.gguf", "model-00002-of-00002.gguf"})},
                         {"total", 2 * kPartBytes},
                         {"onEvent", {{"__channel", 1}}}}}});
    std::this_thread::sleep_for(3s);
    const int threads_200 = thread_count(pid);
    const std::uint64_t before = load.messages.load();
    const Latency loaded = latency(*page, "card_list", kCards);
    const Latency loaded_small = latency(*page, "db_card_count", 1);
    const std::uint64_t during = load.messages.load() - before;
    const int threads_after = thread_count(pid);

    std::printf("load: %llu stream and download messages arrived while card_list was measured\n",
                static_cast<unsigned long long>(during));
    std::printf("card_list p50: idle %.2f ms, under load %.2f ms\n", idle.p50, loaded.p50);
    std::printf("db_card_count (a small answer) p50: idle %.2f ms, under load %.2f ms; p99: idle %.2f ms, under load %.2f ms\n",
                idle_small.p50, loaded_small.p50, idle_small.p99, loaded_small.p99);
    std::printf("card_list p99: idle %.2f ms, under load %.2f ms, ratio %.2f (goal <= 2.0)\n", idle.p99, loaded.p99,
                loaded.p99 / idle.p99);
    std::printf("threads: idle %d, 50 streams %d, 200 streams %d (after the measurement %d)\n", idle_threads, threads_50,
                threads_200, threads_after);
    std::fflush(stdout);
    return 0;  // the program goes with its process group
}
