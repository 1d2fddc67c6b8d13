#pragma once
// The same executable as the card extractor's native-messaging host: a browser starts it with
// its own arguments, writes one length-prefixed JSON message on standard input and reads one
// reply on standard output. The card is checked, stored in the card inbox and the program is
// started on the stored file. Nothing but the reply is ever written.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovik::app {

// The one extension that may send cards (build settings, shared with the host manifests).
struct HostSenders {
    std::string chromium_origin;
    std::string firefox_id;
};
const HostSenders& built_in_senders();

// True when a browser started this process as the native-messaging host.
bool is_native_host_launch(const std::vector<std::string>& args);
// For a host launch: whether the starting extension is the allowed one.
bool host_sender_allowed(const std::vector<std::string>& args, const HostSenders& senders);

// Nothing, or the card's failure text.
std::optional<std::string> check_card_json(std::span<const std::uint8_t> bytes);
bool png_has_card_chunk(std::span<const std::uint8_t> bytes);

// What one exchange uses of the outside world.
struct HostExchange {
    int in_fd = 0;
    HostSenders senders;
    // Stores the card (file name, bytes) and answers its path; throws the inbox's texts.
    std::function<std::string(const std::string&, std::span<const std::uint8_t>)> deliver;
    // Starts the program on the stored file; false when it could not be started.
    std::function<bool(const std::string&)> start;
};

// Runs the exchange of a host launch and answers the reply's JSON text.
std::string host_exchange(const std::vector<std::string>& args, const HostExchange& ex);
// Writes `json` framed (4-byte native length, then the text); write errors are ignored.
void write_host_reply(int fd, const std::string& json);

// Starts `exe` with `arg` as its one argument, in a new session with its standard streams on
// /dev/null, not waited for. False when it could not be started.
bool start_detached(const std::string& exe, const std::string& arg);

// True when this launch was a native-messaging launch and has been answered; false otherwise
// (nothing read or written).
bool native_host_main(const std::vector<std::string>& args);

}  // namespace ovik::app
