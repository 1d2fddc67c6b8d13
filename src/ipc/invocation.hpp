#pragma once
// One call of the page: its name, its payload and the means to answer it once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"

namespace ovik::ipc {

using Json = nlohmann::json;
// Answers keep the member order their writer gave (records list their fields in a fixed order).
using OrderedJson = nlohmann::ordered_json;

// A raw-bytes payload or answer (picture bytes, file bytes).
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<Json, RawBytes>;

// An answer already written as compact JSON text, exactly as dumping its value would write it
// (a large list written straight from its rows, never built as a document).
struct JsonText {
    std::string text;
};

// The same, borrowed for the call only (a line inside a read buffer): a sink copies it once,
// straight into what it sends.
struct JsonTextView {
    std::string_view text;
};

// Room a writer of JSON text leaves in its string's capacity past the text, so the bridge
// makes the page's frame around it in the same buffer (a frame's head is shorter).
inline constexpr std::size_t kJsonTextRoom = 64;

// Settles the page's pending call. The first answer wins; later ones are dropped,
// so every path answers exactly once.
class Responder {
public:
    virtual ~Responder() = default;
    void resolve(const OrderedJson& value);
    void resolve_bytes(std::vector<std::uint8_t> bytes);
    void resolve_text(std::string json_text);
    void reject(const std::string& text);
    bool answered() const { return done_.load(); }

protected:
    virtual void send_value(const OrderedJson& value) = 0;
    virtual void send_bytes(std::vector<std::uint8_t> bytes) = 0;
    virtual void send_error(const std::string& text) = 0;
    // A responder that can splice the text into its frame overrides this; the others get the value.
    virtual void send_text(std::string json_text) { send_value(OrderedJson::parse(json_text)); }

private:
    bool claim() { return !done_.exchange(true); }
    std::atomic<bool> done_{false};
};

// Delivers messages on the per-call channels that a web view opened.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    // False once the web view that opened the channel has gone.
    virtual bool send(std::uint64_t channel, const Json& message) = 0;
    // A message that is already JSON text its sender checked (a relayed progress line): a sink
    // that writes frames splices it in byte for byte; the others get the value.
    virtual bool send_text(std::uint64_t channel, std::string json_text) {
        return send(channel, core::json_read_strict(json_text));
    }
    virtual bool send_text_view(std::uint64_t channel, std::string_view json_text) {
        return send_text(channel, std::string(json_text));
    }
    // Several such texts, each its own message, in order (the lines of one read): whether the
    // web view is still there is looked up once for them all.
    virtual bool send_text_views(std::uint64_t channel, std::span<const std::string_view> json_texts) {
        for (const std::string_view text : json_texts)
            if (!send_text_view(channel, text)) return false;
        return true;
    }
};

// A channel argument (`onEvent`) as the body sees it.
class Channel {
public:
    Channel() = default;
    Channel(std::uint64_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
    // False when the page can no longer receive (its web view has gone): stop streaming.
    bool send(const Json& message) const { return sink_ && sink_->send(id_, message); }
    // The same for JSON text known to be sound (checked with core::json_check_strict() when it
    // came from outside), relayed as it is.
    bool send(JsonText message) const { return sink_ && sink_->send_text(id_, std::move(message.text)); }
    bool send(JsonTextView message) const { return sink_ && sink_->send_text_view(id_, message.text); }
    // Each text a message of its own, in order.
    bool send_each(std::span<const std::string_view> json_texts) const {
        return sink_ && sink_->send_text_views(id_, json_texts);
    }
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_ = 0;
    std::shared_ptr<ChannelSink> sink_;
};

// The calling window of a command (its label).
struct Window {
    std::string label;
};

struct Invocation {
    std::string cmd;
    Payload payload = Json::object();
    Window window;
    std::shared_ptr<ChannelSink> channels;
    std::shared_ptr<Responder> responder;
};

}  // namespace ovik::ipc
