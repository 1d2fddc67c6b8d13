#pragma once
// Who holds a server's connections when more peers want one than there are: a cap on the
// connections served at once, a share of them kept for connections whose requests prove who
// sends them (a paired device, a seated guest), a cap per address on the others, and a small
// overflow beyond the caps where a new connection gets a short time to send its first request
// head (a newcomer to a full overflow takes the place of the oldest there from the address with
// the most there). "Address" is whom the rules' `owner` counts a peer as: its address text
// unless the server says otherwise. Once that head is read the connection takes a slot, the one that ranks
// lowest giving way when none is free, or it is closed. The ranking: a connection not trusted below a
// trusted one; within each, one whose owner (its address, or its trusted party) holds more
// connections below one whose owner holds fewer, and only when that moves a slot from a
// crowded owner to a less crowded one; then one waiting (a handshake, a head, a body, the
// next request) below one being answered; then the older below the newer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_message.hpp"
#include "core/runtime.hpp"

namespace ovik::core {

struct HttpAdmissionRules {
    // Connections served at once.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    // Of those, kept for trusted connections: the others share the rest.
    std::size_t reserved = 0;
    // Connections not trusted (yet) from one address.
    std::size_t max_per_address = std::numeric_limits<std::size_t>::max();
    // Connections taken in beyond the caps; each must bring its first request head within
    // `overflow_timeout` of its arrival, or it is closed.
    std::size_t overflow = 0;
    std::chrono::steady_clock::duration overflow_timeout = std::chrono::seconds(5);
    // The party a request head proves its connection belongs to (a device, a guest), or none.
    // It is asked outside every lock of the serving core.
    std::function<std::optional<std::string>(const HttpRequest&)> trusted;
    // Whom a peer counts as before a head proves more, for the cap per address, the overflow
    // and the ranking; unset: its address text.
    std::function<std::string(const boost::asio::ip::tcp::endpoint&)> owner;

    bool any() const {
        return max_connections != std::numeric_limits<std::size_t>::max() || max_per_address != std::numeric_limits<std::size_t>::max();
    }
};

class ConnAdmission;

// One admitted connection's place; giving it up (destruction) frees the place.
class AdmissionTicket {
public:
    AdmissionTicket(std::shared_ptr<ConnAdmission> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~AdmissionTicket();
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;

    // After each request head: whether the connection goes on (false: no place, close it).
    bool head(const HttpRequest& req);
    // While a request of the connection is being answered.
    void busy(bool answering);

private:
    std::shared_ptr<ConnAdmission> owner_;
    std::uint64_t id_;
};

class ConnAdmission : public std::enable_shared_from_this<ConnAdmission> {
public:
    explicit ConnAdmission(HttpAdmissionRules rules) : rules_(std::move(rules)) {}

    // A connection from `address` has arrived; `cut` closes it from any thread (on its strand).
    // Nothing: no place (no overflow), close it now. An overflow arrival is cut after the
    // overflow time unless a head has given it a slot by then.
    std::shared_ptr<AdmissionTicket> arrive(const std::string& address, const IoStrand& strand, std::function<void()> cut);

    std::size_t served() const;  // connections holding a slot, for tests

private:
    friend class AdmissionTicket;
    struct Entry {
        std::string address;
        std::optional<std::string> party;  // set once a head proved it
        bool overflow = false;
        bool busy = false;
        bool cut = false;  // told to close: counts no more
        std::function<void()> close;
    };
    using Entries = std::map<std::uint64_t, Entry>;

    bool head(std::uint64_t id, const std::optional<std::string>& party);
    void busy(std::uint64_t id, bool answering);
    void leave(std::uint64_t id);
    void overflow_expired(std::uint64_t id);

    // Under mu_.
    bool fits_untrusted(const std::string& address) const;
    std::size_t count(const std::function<bool(const Entry&)>& which) const;
    Entries::iterator give_way_for(std::uint64_t id, const Entry& newcomer);
    std::function<void()> take_cut(Entries::iterator it);

    const HttpAdmissionRules rules_;
    mutable std::mutex mu_;
    Entries entries_;
    std::uint64_t next_ = 0;
};

}  // namespace ovik::core
