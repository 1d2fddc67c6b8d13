// tts_speak of a 300-character text through the real program's bridge, against libespeak-ng
// synthesising the same text into memory in this process. Prints the two medians and their
// ratio (goal: at most 1.1).
//
// The page's side does what a page does when an answer arrives: the call's frame is read whole
// and known by its opening. Taking the megabyte of JSON and base64 apart is the page's work,
// not the back end's (the tests' client spends some 10 ms a call on it with nlohmann), so it is
// done once, after the timings, to check that the answer is the audio.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base64.hpp"
#include "platform/espeak_voices.hpp"
#include "support/p50.hpp"
#include "support/program.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// One web view on the bridge, read and written in turn on the calling thread.
class Page {
public:
    Page(std::uint16_t port, const std::string& token) : ws_(ioc_) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        ws_.set_option(websocket::stream_base::decorator(
            [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
        ws_.read_message_max(512u * 1024 * 1024);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc?window=main");
        ws_.text(true);
    }

    // Sends the call and reads frames until its answer has arrived whole; the answer's text.
    std::string_view call(const std::string& cmd, const ovik::test::Json& args) {
        const std::int64_t id = next_id_++;
        ws_.write(boost::asio::buffer(ovik::test::Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
        const std::string resolve = R"({"t":"resolve","id":)" + std::to_string(id) + ",";
        const std::string reject = R"({"t":"reject","id":)" + std::to_string(id) + ",";
        for (;;) {
            buffer_.clear();
            ws_.read(buffer_);
            const std::string_view text(static_cast<const char*>(buffer_.cdata().data()), buffer_.size());
            if (text.starts_with(resolve)) return text;
            if (text.starts_with(reject)) throw std::runtime_error(std::string(text));
        }
    }

private:
    boost::asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::int64_t next_id_ = 1;
};

}  // namespace

int main() {
    ovik::test::ScratchDir home;
    ovik::test::Running app(home.path());
    Page page(app.port, app.token);
    std::string text;
    while (text.size() < 300) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(300);
    const ovik::test::Json args = {{"text", text}, {"voiceId", ""}, {"rate", 1.0}};
    const auto [bridge, direct] = ovik::bench::interleaved_p50(
        30, [&] { page.call("tts_speak", args); }, [&] { ovik::platform::espeak_speak(text, "", 1.0); });

    // The answer is the audio.
    const auto answer = ovik::test::Json::parse(page.call("tts_speak", args));
    const auto wav = ovik::core::base64_decode(answer.at("bytes").get<std::string>());
    const auto same = ovik::platform::espeak_speak(text, "", 1.0);
    if (!wav || wav->size() < 44 || std::string(wav->begin(), wav->begin() + 4) != "RIFF" ||
        wav->size() * 10 < same.size() * 9 || wav->size() * 9 > same.size() * 10) {
        std::fprintf(stderr, "tts_speak did not answer the audio\n");
        return 1;
    }
    std::printf("tts_speak p50: %.2f ms, libespeak-ng: %.2f ms, ratio: %.3f (goal <= 1.1)\n", bridge, direct,
                bridge / direct);
    return 0;
}
