/*
 * Answers one browser message: the request is read and checked, its card stored, the program
 * started on the stored path, and a framed JSON reply written. native_host_main recognises the
 * launch and wires the real streams, inbox and process start into a HostExchange, which
 * host_exchange then runs. A failed check throws a Refusal that becomes the error reply, so
 * nothing is stored before the checks pass and nothing is started before storing succeeds.
 */
#include "app/native_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/card_inbox.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "platform/child_launch.hpp"
#include "platform/current_exe.hpp"

#ifndef QEL_NM_CHROMIUM_ORIGIN
// Compared whole with the browser's argument, so an override needs the scheme and the trailing
// slash too.
#define QEL_NM_CHROMIUM_ORIGIN "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"
#endif
#ifndef QEL_NM_FIREFOX_ID
#define QEL_NM_FIREFOX_ID "card-extractor@qel.invalid"
#endif

namespace ovik::app {
namespace {

// A card of kMaxCard bytes takes 89,478,488 base64 characters, which leaves 65,536 bytes for the
// JSON around it. Raising one limit means raising the other.
constexpr std::uint32_t kMaxMessage = 89'544'024;
constexpr std::size_t kMaxCard = 67'108'864;
constexpr const char* kTooLarge = "The card is larger than 64 MB.";

// Not derived from std::exception, so host_exchange can tell a text meant for the sender from an
// unexpected failure.
struct Refusal {
    std::string text;
};

// A pipe may hand over fewer bytes than asked, so reads repeat until size is reached. On false,
// failed separates a read error from input that ended early; got holds the bytes that arrived. A
// size of zero succeeds without reading.
bool read_full(int fd, std::uint8_t* out, std::size_t size, std::size_t& got, bool& failed) {
    got = 0;
    failed = false;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Drops parameters and surrounding blanks: " Image/PNG; q=1" becomes "image/png". A blank type
// gives an empty string, which matches no accepted type.
std::string media_type(const std::string& content_type) {
    std::string t = content_type.substr(0, content_type.find(';'));
    const auto first = t.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    t = t.substr(first, t.find_last_not_of(" \t\r\n\f\v") - first + 1);
    return core::ascii_lower(t);
}

std::string exchange(const std::vector<std::string>& args, const HostExchange& ex) {
    if (!host_sender_allowed(args, ex.senders)) throw Refusal{"This extension is not allowed to send cards to Qel Vevu."};
    std::uint8_t len_bytes[4];
    std::size_t got = 0;
    bool failed = false;
    if (!read_full(ex.in_fd, len_bytes, 4, got, failed)) throw Refusal{"No message was received."};
    std::uint32_t len = 0;
    std::memcpy(&len, len_bytes, 4);  // native byte order
    // Checked before the buffer is allocated, since the sender chooses this number and four bytes
    // can ask for almost 4 GiB.
    if (len > kMaxMessage) throw Refusal{kTooLarge};
    std::vector<std::uint8_t> message(len);  // bounded by the limit above
    if (!read_full(ex.in_fd, message.data(), len, got, failed))
        throw Refusal{failed ? "The message could not be read." : "The message was cut short."};

    const auto request = core::json_read_strict_or_discarded(core::json_text(message));
    if (request.is_discarded()) throw Refusal{"The message is not valid JSON."};
    message = {};
    // Gives null both for a missing key and for a value that is not an object, so a request that
    // is an array fails at the version check instead of throwing. The pointers reach into request,
    // which must outlive them.
    const auto member = [](const nlohmann::json& obj, const char* key) -> const nlohmann::json* {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    };
    const auto* v = member(request, "v");
    // Only the integer 1 passes; 1.0, "1" and -1 are refused.
    if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1)
        throw Refusal{"This message version is not supported; update Qel Vevu."};
    const auto* action = member(request, "action");
    if (!action || !action->is_string() || action->get<std::string>() != "import")
        throw Refusal{"Qel Vevu does not know that action."};
    const auto* card = member(request, "card");
    const nlohmann::json* filename = card ? member(*card, "filename") : nullptr;
    const nlohmann::json* content_type = card ? member(*card, "contentType") : nullptr;
    const nlohmann::json* data = card ? member(*card, "dataBase64") : nullptr;
    if (!filename || !filename->is_string() || !content_type || !content_type->is_string() || !data || !data->is_string())
        throw Refusal{"The message has no card in it."};
    auto bytes = core::base64_decode(data->get_ref<const std::string&>());
    if (!bytes) throw Refusal{"The card data is not valid base64."};
    // The message limit alone does not ensure this: with little JSON around it, the base64 text
    // could hold a card slightly over the limit.
    if (bytes->size() > kMaxCard) throw Refusal{kTooLarge};

    const std::string type = media_type(content_type->get<std::string>());
    std::string extension;
    // The declared type only picks the check; the bytes must then bear it out. The stored suffix
    // follows this type, not the sender's file name.
    if (type == "image/png") {
        static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        if (bytes->size() < 8 || std::memcmp(bytes->data(), kSignature, 8) != 0)
            throw Refusal{"That file is not a PNG image."};
        if (!png_has_card_chunk(*bytes)) throw Refusal{"That PNG has no character card in it."};
        extension = ".png";
    } else if (type == "application/json") {
        if (auto fault = check_card_json(*bytes)) throw Refusal{*fault};
        extension = ".ovik.json";
    } else {
        throw Refusal{"Only an OVIK card JSON or a card PNG can be sent to Qel Vevu."};
    }
    const std::string file_name = inbox_card_file_name(filename->get<std::string>()) + extension;
    std::string stored;
    try {
        // Caught here so that the inbox's own text reaches the reply; host_exchange would
        // otherwise answer with its general read error.
        stored = ex.deliver(file_name, *bytes);
    } catch (const std::exception& e) {
        throw Refusal{e.what()};
    }
    if (!ex.start(stored)) throw Refusal{"Qel Vevu could not be started."};
    return R"({"ok":true})";
}

}  // namespace

const HostSenders& built_in_senders() {
    static const HostSenders senders{QEL_NM_CHROMIUM_ORIGIN, QEL_NM_FIREFOX_ID};
    return senders;
}

bool is_native_host_launch(const std::vector<std::string>& args) {
    if (args.size() < 2) return false;
    const std::string& a1 = args[1];
    if (a1.size() >= 19 && core::ascii_lower(a1.substr(0, 19)) == "chrome-extension://") return true;
    if (args.size() != 3) return false;
    const std::string& a2 = args[2];
    if (a1.empty() || !core::ascii_lower(a1).ends_with(".json")) return false;
    const bool id_like = a2.find('@') != std::string::npos || (a2.starts_with('{') && a2.ends_with('}'));
    if (!id_like || a2.find('/') != std::string::npos || a2.find('\\') != std::string::npos) return false;
    struct stat st;
    return ::stat(a2.c_str(), &st) != 0;  // an add-on id names no existing file
}

// The scheme is recognised in any case, but the origin itself must match exactly, so an upper-case
// spelling counts as a host launch and is then refused.
bool host_sender_allowed(const std::vector<std::string>& args, const HostSenders& senders) {
    if (args.size() < 2) return false;
    if (core::ascii_lower(args[1].substr(0, 19)) == "chrome-extension://") return args[1] == senders.chromium_origin;
    return args.size() == 3 && args[2] == senders.firefox_id;
}

// Beyond being a JSON object, only the "spec" member is looked at; the rest of the card is not
// checked here.
std::optional<std::string> check_card_json(std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!core::valid_utf8(text)) return "The card is not UTF-8 text.";
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto doc = core::json_read_strict_or_discarded(text, core::JsonRepeats::LaterWins);
    if (doc.is_discarded()) return "The card is not valid JSON.";
    if (!doc.is_object()) return "That file is not an OVIK card.";
    auto spec = doc.find("spec");
    if (spec == doc.end() || !spec->is_string() || spec->get<std::string>() != "ovik_card")
        return "That file is not an OVIK card.";
    return std::nullopt;
}

// Walks the chunks from offset 8 without checking the signature, which the caller has done. Each
// chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, which is skipped
// unverified. A first chunk with 10 data bytes has them at 16 and the next chunk at 30.
bool png_has_card_chunk(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return false;
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) | (std::uint32_t(bytes[at + 2]) << 8) |
               std::uint32_t(bytes[at + 3]);
    };
    std::size_t at = 8;
    for (;;) {
        const std::uint64_t length = be32(at);
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        const std::size_t data_at = at + 8;
        // The sum is 64-bit, so a length near the 32-bit maximum cannot wrap past this check.
        if (data_at + length > bytes.size()) return false;
        if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            std::string_view data(reinterpret_cast<const char*>(bytes.data() + data_at), length);
            // The keyword leads the data in all three chunk types and ends at the first zero byte;
            // the text after it is not examined.
            const std::string keyword = core::ascii_lower(std::string(data.substr(0, data.find('\0'))));
            if (keyword == "chara" || keyword == "ccv3") return true;
        }
        if (type == "IEND") return false;
        at = data_at + length + 4;
        // The next header needs 8 bytes before be32 may read it. The first comparison keeps the
        // unsigned subtraction from wrapping.
        if (at > bytes.size() || bytes.size() - at < 8) return false;
    }
}

std::string host_exchange(const std::vector<std::string>& args, const HostExchange& ex) {
    try {
        return exchange(args, ex);
    } catch (const Refusal& r) {
        nlohmann::json reply = {{"error", r.text}, {"ok", false}};  // members sorted
        // An inbox text may hold bytes that are not UTF-8. With the default handler dump would
        // throw, and the catch below does not cover this one.
        return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return R"({"error":"The message could not be read.","ok":false})";
    }
}

// The length counts only the text: {"ok":true} goes out as the number 11 and then 11 bytes. Short
// writes continue where they stopped.
void write_host_reply(int fd, const std::string& json) {
    const auto len = static_cast<std::uint32_t>(json.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &len, 4);
    frame += json;
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool start_detached(const std::string& exe, const std::string& arg) {
    // Its own session: the browser ending the host (or its pipes) never ends the program.
    platform::ChildLaunch how{exe, {arg}};
    how.place = platform::ChildPlace::session;
    return platform::launch_child(how).error == 0;
}

bool native_host_main(const std::vector<std::string>& args) {
    if (!is_native_host_launch(args)) return false;
    HostExchange ex;
    ex.in_fd = STDIN_FILENO;
    ex.senders = built_in_senders();
    ex.deliver = [](const std::string& name, std::span<const std::uint8_t> bytes) { return card_inbox_deliver(name, bytes); };
    ex.start = [](const std::string& stored) {
        // Without a known path of its own the host cannot start the program, and the sender is
        // told so.
        const auto exe = platform::current_exe_text();
        return exe && start_detached(*exe, stored);
    };
    // A refused exchange is still an answered one, so the result is true and the caller must not
    // go on as a normal start.
    write_host_reply(STDOUT_FILENO, host_exchange(args, ex));
    return true;
}

}  // namespace ovik::app
