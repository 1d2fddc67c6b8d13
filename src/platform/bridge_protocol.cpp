#include "platform/bridge_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <optional>
#include <span>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "ipc/dispatcher.hpp"

namespace ovik::platform::bridge {
namespace {

// Where the answers of one connection go. Safe to keep on any thread: it owns nothing of
// the loop, and a closed connection drops what still arrives for it.
struct PeerLink {
    std::weak_ptr<const void> core;
    std::weak_ptr<IpcPeer> peer;

    bool alive() const { return !core.expired() && !peer.expired(); }
    // The connection, while it and the core are there: frames sent to it go straight to its
    // strand, so answers and channel messages keep their order.
    std::shared_ptr<IpcPeer> open() const { return core.expired() ? nullptr : peer.lock(); }

    void deliver(std::string text) const {
        if (auto p = open()) p->send(Frame(std::move(text)));
    }
    // A call's answer (resolve or reject).
    void answer(std::string text) const { answer(Frame(std::move(text))); }
    void answer(Frame frame) const {
        if (auto p = open()) p->send_answer(std::move(frame));
    }
};

// Far deeper than any message of the page or the desktop. Copying or writing out a JSON value
// recurses once per level, so a crafted message of a few hundred kilobytes nested deeper would
// overflow the stack of whichever thread touches it.
constexpr int kMaxDepth = 256;

// The message (discarded when it is not JSON); `too_deep` says that members nested deeper than
// kMaxDepth were left out of it.
Json parse_message(std::string_view text, bool& too_deep) {
    too_deep = false;
    // No value can be nested deeper than the text has brackets; below the limit (nearly every
    // message) the reader needs no word on each value.
    if (std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }) <= kMaxDepth)
        return Json::parse(text.begin(), text.end(), nullptr, false);
    return Json::parse(
        text.begin(), text.end(),
        [&too_deep](int depth, Json::parse_event_t, Json&) {
            if (depth <= kMaxDepth) return true;
            too_deep = true;
            return false;
        },
        false);
}

// Reads without building anything; keeps the reader's description of the first fault.
struct FaultOnlySax {
    std::string fault;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        fault = e.what();
        return false;
    }
};

// The reader's description of why `text` is not JSON, without the library's tag.
std::string reader_fault(std::string_view text) {
    FaultOnlySax sax;
    Json::sax_parse(text.begin(), text.end(), &sax);
    std::string what = sax.fault.empty() ? std::string("malformed message") : sax.fault;
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what = what.substr(pos + 2);
    return what;
}

// Past a JSON string that starts at text[i] (a '"'); text.size() when it does not end.
std::size_t skip_string(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// Past one value of any kind, its contents unchecked: brackets are counted, strings skipped.
std::size_t skip_value(std::string_view text, std::size_t i) {
    if (i < text.size() && text[i] == '"') return skip_string(text, i);
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return i;
        }
        ++i;
    }
    return i;
}

// The id of a message that does not parse as a whole (a lone surrogate or a number out of
// range in its arguments): the top-level "id" member, when it is readable on its own.
std::optional<Json> salvage_id(std::string_view text) {
    std::size_t i = skip_space(text, 0);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    ++i;
    for (;;) {
        i = skip_space(text, i);
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        const std::size_t key_end = skip_string(text, i);
        const std::string_view key = text.substr(i, key_end - i);
        i = skip_space(text, key_end);
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        i = skip_space(text, i + 1);
        const std::size_t value_end = skip_value(text, i);
        if (key == "\"id\"") {
            const std::string_view raw = text.substr(i, value_end - i);
            Json id = core::json_read_strict_or_discarded(raw, core::JsonRepeats::LaterWins, kMaxDepth);
            if (id.is_discarded() || id.is_null()) return std::nullopt;
            return id;
        }
        i = skip_space(text, value_end);
        if (i >= text.size() || text[i] != ',') return std::nullopt;
        ++i;
    }
}

// A frame of the page protocol around JSON text that is already written: the head's pieces,
// the text, '}'. Where the text's writer left room, its own buffer becomes the frame (the text
// moves up within it), so a list of many megabytes is neither copied into a fresh string nor
// held twice.
std::string spliced(std::initializer_list<std::string_view> head, std::string json_text) {
    std::size_t head_size = 0;
    for (auto piece : head) head_size += piece.size();
    if (json_text.capacity() >= json_text.size() + head_size + 1) {
        // The head is written into the room it opens: no string of its own is made for it.
        json_text.insert(0, head_size, ' ');
        std::size_t at = 0;
        for (auto piece : head) at += piece.copy(json_text.data() + at, piece.size());
        json_text += '}';
        return json_text;
    }
    std::string frame;
    frame.reserve(head_size + json_text.size() + 1);
    for (auto piece : head) frame += piece;
    frame += json_text;
    frame += '}';
    return frame;
}

std::string reject_frame(const std::string& id, const std::string& text) {
    return R"({"t":"reject","id":)" + id + R"(,"error":)" + dump_json(text) + "}";
}

class BridgeResponder final : public ipc::Responder {
public:
    BridgeResponder(PeerLink link, std::string id) : link_(std::move(link)), id_(std::move(id)) {}

protected:
    void send_value(const ipc::OrderedJson& value) override { send_text(dump_value(value)); }
    void send_bytes(std::vector<std::uint8_t> bytes) override {
        // The base64 text is written once, straight into the frame's block of its exact size;
        // the bytes go before it is sent.
        static constexpr std::string_view kOpen = R"({"t":"resolve","id":)", kBytes = R"(,"bytes":")", kClose = R"("})";
        const std::size_t size = kOpen.size() + id_.size() + kBytes.size() + core::base64_length(bytes.size()) + kClose.size();
        Frame frame = Frame::written(size, [&](char* out) {
            out += kOpen.copy(out, kOpen.size());
            out += id_.copy(out, id_.size());
            out += kBytes.copy(out, kBytes.size());
            out = core::base64_write(out, bytes);
            kClose.copy(out, kClose.size());
        });
        std::vector<std::uint8_t>().swap(bytes);
        link_.answer(std::move(frame));
    }
    void send_error(const std::string& text) override { link_.answer(reject_frame(id_, text)); }
    void send_text(std::string json_text) override {
        link_.answer(spliced({R"({"t":"resolve","id":)", id_, R"(,"value":)"}, std::move(json_text)));
    }

private:
    PeerLink link_;
    std::string id_;  // as the page sent it, serialised
};

constexpr std::string_view kChannelOpen = R"({"t":"channel","channel":)", kChannelMessage = R"(,"message":)";

class BridgeChannels final : public ipc::ChannelSink {
public:
    explicit BridgeChannels(PeerLink link) : link_(std::move(link)) {}
    bool send(std::uint64_t channel, const Json& message) override {
        if (!link_.alive()) return false;
        link_.deliver(std::string(kChannelOpen) + std::to_string(channel) + std::string(kChannelMessage) + dump_json(message) + "}");
        return true;
    }
    bool send_text(std::uint64_t channel, std::string json_text) override {
        if (!link_.alive()) return false;
        link_.deliver(spliced({kChannelOpen, std::to_string(channel), kChannelMessage}, std::move(json_text)));
        return true;
    }
    bool send_text_view(std::uint64_t channel, std::string_view json_text) override {
        return send_text_views(channel, {&json_text, 1});
    }
    bool send_text_views(std::uint64_t channel, std::span<const std::string_view> json_texts) override {
        const auto peer = link_.open();
        if (!peer) return false;
        // Each frame is written once, in its own block of its exact size: the text is copied
        // only there.
        char head[64];
        std::size_t head_size = kChannelOpen.copy(head, kChannelOpen.size());
        head_size = static_cast<std::size_t>(std::to_chars(head + head_size, head + sizeof head, channel).ptr - head);
        head_size += kChannelMessage.copy(head + head_size, kChannelMessage.size());
        for (const std::string_view text : json_texts) {
            peer->send(Frame::written(head_size + text.size() + 1, [&](char* out) {
                std::memcpy(out, head, head_size);
                std::memcpy(out + head_size, text.data(), text.size());
                out[head_size + text.size()] = '}';
            }));
        }
        return true;
    }

private:
    PeerLink link_;
};

// The id as the page sent it, serialised: a whole number (what pages send) is written
// directly, as the JSON writer writes it.
std::string id_text(const Json& id) {
    char digits[24];
    std::to_chars_result end{};
    if (id.is_number_unsigned()) end = std::to_chars(digits, digits + sizeof digits, id.get<std::uint64_t>());
    else if (id.is_number_integer()) end = std::to_chars(digits, digits + sizeof digits, id.get<std::int64_t>());
    else return dump_json(id);
    return std::string(digits, end.ptr);
}

const std::string* string_member(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}


void handle_window_message(Core& core, const Json& msg) {
    const std::string* label = string_member(msg, "label");
    const std::string* kind = string_member(msg, "event");
    if (label == nullptr || kind == nullptr) return;
    WindowEvent ev{*label, *kind, Json::object()};
    bool known = false;
    if (*kind == "resized") {
        auto w = int_member(msg, "width"), h = int_member(msg, "height");
        if (!w || !h) return;
        known = core.windows.update(*label, [&](WindowState& s) { s.width = *w, s.height = *h; });
        ev.data = Json{{"width", *w}, {"height", *h}};
    } else if (*kind == "moved") {
        auto x = int_member(msg, "x"), y = int_member(msg, "y");
        if (!x || !y) return;
        known = core.windows.update(*label, [&](WindowState& s) { s.x = *x, s.y = *y; });
        ev.data = Json{{"x", *x}, {"y", *y}};
    } else if (*kind == "minimized" || *kind == "maximized") {
        auto it = msg.find(*kind);
        if (it == msg.end() || !it->is_boolean()) return;
        const bool on = it->get<bool>();
        known = core.windows.update(*label, [&](WindowState& s) { (*kind == "minimized" ? s.minimized : s.maximized) = on; });
        ev.data = Json{{*kind, on}};
    } else if (*kind == "scale") {
        auto it = msg.find("scale");
        if (it == msg.end() || !it->is_number() || !(it->get<double>() > 0)) return;
        const double scale = it->get<double>();
        known = core.windows.update(*label, [&](WindowState& s) { s.scale = scale; });
        ev.data = Json{{"scale", scale}};
    } else if (*kind == "focus") {
        auto it = msg.find("focused");
        if (it == msg.end() || !it->is_boolean()) return;
        known = core.windows.set_focus(*label, it->get<bool>());
        ev.data = Json{{"focused", it->get<bool>()}};
    } else {
        // close_requested, and kinds the record does not track: handed on with their details.
        known = core.windows.get(*label).has_value();
        for (auto& [key, value] : msg.items()) {
            if (key != "t" && key != "label" && key != "event") ev.data[key] = value;
        }
    }
    // A desktop raises no events for a window that does not exist.
    if (known) core.deliver_window_event(ev);
}

}  // namespace

std::optional<int> int_member(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

void handle_page_message(Core& core, const std::shared_ptr<IpcPeer>& peer, std::string_view text) {
    handle_page_message(PageContext{core.weak_from_this(), core.invoke_handler(), &core.unreadable_logged,
                                    [&core](const std::shared_ptr<IpcPeer>& page, const Json& msg) {
                                        core.dialogs.open(core, page, msg);
                                    }},
                        peer, text);
}

void handle_page_message(const PageContext& context, const std::shared_ptr<IpcPeer>& peer, std::string_view text) {
    bool too_deep = false;
    Json msg = parse_message(text, too_deep);
    const PeerLink link{context.owner, peer};
    if (msg.is_discarded()) {
        // The page's promise settles with the reader's text wherever an id can be read.
        if (auto id = salvage_id(text)) return link.deliver(reject_frame(dump_json(*id), reader_fault(text)));
        if (context.unreadable_logged && !context.unreadable_logged->exchange(true))
            std::cerr << "[bridge] a page message that is not JSON and has no readable id was dropped\n";
        return;
    }
    if (!msg.is_object()) return;
    auto id = msg.find("id");
    if (id == msg.end() || id->is_null()) return;  // nowhere to answer
    const std::string id_json = id_text(*id);
    auto refuse = [&](const std::string& why) { link.deliver(reject_frame(id_json, why)); };
    if (too_deep) return refuse("malformed message: nested too deeply");

    const std::string* type = string_member(msg, "t");
    if (type != nullptr && *type == "dialog" && context.dialog) return context.dialog(peer, msg);
    if (type == nullptr || *type != "invoke") return refuse("malformed message: unknown type");
    const std::string* cmd = string_member(msg, "cmd");
    if (cmd == nullptr) return refuse("malformed invoke message: no `cmd`");

    ipc::Invocation inv;
    inv.cmd = *cmd;
    if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
        std::optional<std::vector<std::uint8_t>> raw;
        if (bytes->is_string()) raw = core::base64_decode(bytes->get_ref<const std::string&>());
        if (!raw) return refuse("malformed invoke message: `bytes` is not base64");
        inv.payload = ipc::RawBytes{std::move(*raw)};
    } else if (auto args = msg.find("args"); args != msg.end()) {
        inv.payload = std::move(*args);
    } else {
        inv.payload = Json::object();
    }
    inv.window.label = peer->label();
    inv.channels = std::make_shared<BridgeChannels>(link);
    auto responder = std::make_shared<BridgeResponder>(link, id_json);
    inv.responder = responder;

    const std::string name = inv.cmd;
    bool handled = false;
    try {
        const auto& handler = context.handler;
        handled = handler && handler(std::move(inv));
    } catch (const std::exception& e) {
        responder->reject(error_text(e));
        return;
    }
    if (!handled) responder->reject(ipc::not_found_text(name));
}

void handle_platform_message(Core& core, std::string_view text, const std::function<void(Frame)>& reply) {
    bool too_deep = false;
    const Json msg = parse_message(text, too_deep);
    if (too_deep || msg.is_discarded() || !msg.is_object()) return;
    const std::string* type = string_member(msg, "t");
    if (type == nullptr) return;
    if (*type == "window") {
        if (core.real_windows) return core.real_windows->apply(msg);
        handle_window_message(core, msg);
    } else if (*type == "shell-event") {
        const std::string* name = string_member(msg, "name");
        if (name == nullptr) return;
        auto payload = msg.find("payload");
        core.deliver_shell_event(*name, payload == msg.end() ? Json(nullptr) : *payload);
    } else if (*type == "monitors") {
        // {"t":"monitors","monitors":[{"x","y","width","height","scale"}]}: the desktop's list.
        auto list = msg.find("monitors");
        if (list == msg.end() || !list->is_array()) return;
        std::vector<Monitor> monitors;
        for (const auto& m : *list) {
            if (!m.is_object()) return;
            auto x = int_member(m, "x"), y = int_member(m, "y"), w = int_member(m, "width"), h = int_member(m, "height");
            auto scale = m.find("scale");
            if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return;
            double s = 1.0;
            if (scale != m.end()) {
                if (!scale->is_number() || scale->get<double>() <= 0) return;
                s = scale->get<double>();
            }
            monitors.push_back(Monitor{static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(*w), static_cast<int>(*h), s});
        }
        core.monitors.set(std::move(monitors));
    } else if (*type == "dialog-result") {
        core.dialogs.answered(msg);
    } else if (*type == "tray" || *type == "tray-menu") {
        // {"t":"tray","button":"left|right|middle","state":"down|up|double"} or
        // {"t":"tray-menu","item":"show|hide|quit"}: what the user did to the tray.
        TrayEvent ev;
        if (*type == "tray") {
            const std::string *button = string_member(msg, "button"), *state = string_member(msg, "state");
            if (button == nullptr || state == nullptr) return;
            ev = TrayEvent{"click", *button, *state, ""};
        } else {
            const std::string* item = string_member(msg, "item");
            if (item == nullptr) return;
            ev = TrayEvent{"menu", "", "", *item};
        }
        // Handled before this connection's next message, so a following query sees its effect.
        auto handler = core.tray.handler();
        if (!handler) return;
        try {
            handler(ev);
        } catch (const std::exception& e) {
            std::cerr << "[bridge] a tray event failed: " << error_text(e) << "\n";
        }
    } else if (*type == "tray-state") {
        reply(Frame(dump_json(Json{{"t", "tray-state"}, {"tray", core.tray.state()}})));
    } else if (*type == "windows") {
        Json list = Json::array();
        if (core.real_windows) {
            list = core.real_windows->list();
        } else {
            for (const auto& w : core.windows.all()) list.push_back(window_state_json(w));
        }
        reply(Frame(dump_json(Json{{"t", "windows"}, {"windows", std::move(list)}})));
    }
}

}  // namespace ovik::platform::bridge
