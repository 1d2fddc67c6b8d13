#include "platform/speechd_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libspeechd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "platform/child_launch.hpp"

namespace ovik::platform {
namespace {

using Key = std::pair<std::size_t, std::size_t>;  // client id, message id

// libspeechd's callbacks carry no context: the handlers of queued messages, by key. An end
// that arrives before its handler is stored waits in `early`.
struct Pending {
    std::mutex mutex;
    std::map<Key, std::function<void(const char*)>> handlers;
    std::map<Key, const char*> early;
};

Pending& pending() {
    static Pending p;
    return p;
}

void on_notification(std::size_t msg_id, std::size_t client_id, SPDNotificationType type) {
    const char* what = type == SPD_EVENT_CANCEL ? "cancel" : "end";
    std::function<void(const char*)> handler;
    {
        Pending& p = pending();
        std::lock_guard lock(p.mutex);
        auto it = p.handlers.find({client_id, msg_id});
        if (it == p.handlers.end()) {
            p.early.emplace(Key{client_id, msg_id}, what);
            return;
        }
        handler = std::move(it->second);
        p.handlers.erase(it);
    }
    handler(what);
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string os_release_text() {
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(p, std::ios::binary);
        if (in) return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return "";
}

// Waits up to `wait` for `fd` to be ready for `events`.
bool ready(int fd, short events, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// The daemon's listening socket, connected without blocking: the fd; -1 when nothing listens
// there (the library then starts the daemon) or the address is one this cannot try (the
// library then reports it); nothing when the daemon does not take the connection in time.
std::optional<int> connect_daemon(const SPDConnectionAddress& address, std::chrono::milliseconds wait) {
    int fd = -1;
    int rc = -1;
    if (address.method == SPD_METHOD_UNIX_SOCKET && address.unix_socket_name != nullptr) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        const std::string_view path(address.unix_socket_name);
        if (path.size() >= sizeof(un.sun_path)) return -1;
        std::copy(path.begin(), path.end(), un.sun_path);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&un), sizeof(un));
    } else if (address.method == SPD_METHOD_INET_SOCKET && address.inet_socket_host != nullptr) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(address.inet_socket_port);
        if (::getaddrinfo(address.inet_socket_host, port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        if (fd < 0) return -1;
    } else {
        return -1;
    }
    if (rc == 0) return fd;
    const int err = errno;
    if (err == EINPROGRESS && ready(fd, POLLOUT, wait)) {
        int so = 0;
        socklen_t len = sizeof(so);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) return fd;
        ::close(fd);
        return so == ECONNREFUSED ? std::optional<int>(-1) : std::nullopt;
    }
    ::close(fd);
    // A full backlog (EAGAIN) or a connect that did not finish in time: no answer.
    if (err == EAGAIN || err == EINPROGRESS) return std::nullopt;
    return -1;
}

// Starts the daemon where the library would start it, as the library would, but with the
// environment other programs get: the library's own start hands it this program's sound name,
// which would then name every program's speech. Waits for the starter, which ends once the
// daemon listens (or has failed). Not for an address off this machine.
void start_daemon(const SPDConnectionAddress& address) {
    const char* cmd = std::getenv("SPEECHD_CMD");
    std::vector<std::string> args{cmd != nullptr && *cmd != '\0' ? cmd : "/usr/bin/speech-dispatcher", "--spawn",
                                  "--communication-method"};
    if (address.method == SPD_METHOD_UNIX_SOCKET && address.unix_socket_name != nullptr) {
        args.insert(args.end(), {"unix_socket", "--socket-path", address.unix_socket_name});
    } else if (address.method == SPD_METHOD_INET_SOCKET && address.inet_socket_host != nullptr &&
               std::string_view(address.inet_socket_host).starts_with("127.")) {
        args.insert(args.end(), {"inet_socket", "--port", std::to_string(address.inet_socket_port)});
    } else {
        return;
    }
    const Launched starter = launch_child({args[0], {args.begin() + 1, args.end()}});
    if (starter.error != 0) return;  // the connect that follows reports that nothing listens
    wait_child(starter.pid);
}

// False when a daemon listens at the library's address but does not answer a first command
// within `wait`. When nothing listens there, the daemon is started first.
bool daemon_answers(std::chrono::milliseconds wait) {
    char* err = nullptr;
    SPDConnectionAddress* address = spd_get_default_address(&err);
    std::free(err);
    if (address == nullptr) return true;  // the library's own connect reports it
    const std::optional<int> fd = connect_daemon(*address, wait);
    if (fd && *fd < 0) start_daemon(*address);
    SPDConnectionAddress__free(address);
    if (!fd) return false;
    if (*fd < 0) return true;
    const core::UniqueFd sock(*fd);
    static constexpr std::string_view quit = "QUIT\r\n";
    if (::send(sock.get(), quit.data(), quit.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(quit.size())) return false;
    if (!ready(sock.get(), POLLIN, wait)) return false;
    char reply[64];
    return ::recv(sock.get(), reply, sizeof(reply), 0) > 0;
}

}  // namespace

int speechd_rate(double rate) {
    const double r = std::clamp(rate, 0.5, 6.0);
    const double v = r < 1.0 ? (r - 1.0) / 0.5 * 100.0 : (r - 1.0) / 5.0 * 100.0;
    return static_cast<int>(std::lround(v));
}

// Marks a library call in progress for cut_stuck_call().
class SpeechdClient::Watch {
public:
    explicit Watch(SpeechdClient& c) : c_(c) {
        std::lock_guard lock(c_.watch_mutex_);
        c_.call_since_ = std::chrono::steady_clock::now();
    }
    ~Watch() {
        std::lock_guard lock(c_.watch_mutex_);
        c_.call_since_.reset();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    SpeechdClient& c_;
};

SpeechdClient::SpeechdClient(std::chrono::milliseconds answer_wait, std::chrono::milliseconds quiet)
    : answer_wait_(answer_wait), quiet_(quiet) {}

SpeechdClient::~SpeechdClient() {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return;
    // Closing joins the library's thread: no notification comes after it.
    spd_close(static_cast<SPDConnection*>(conn_));
    if (watch_fd_ >= 0) ::close(watch_fd_);
    Pending& p = pending();
    std::lock_guard plock(p.mutex);
    const std::size_t client = client_id_;
    std::erase_if(p.handlers, [client](const auto& h) { return h.first.first == client; });
    std::erase_if(p.early, [client](const auto& e) { return e.first.first == client; });
}

std::string SpeechdClient::no_answer() const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(answer_wait_).count();
    return "speech-dispatcher: no answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A call waits for an earlier one about as long as that one can be left unanswered (the cut
// comes within a tick of the answer wait).
std::unique_lock<std::timed_mutex> SpeechdClient::lock() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(answer_wait_ + std::chrono::seconds(2))) throw Error(no_answer());
    return lock;
}

void* SpeechdClient::connect() {
    if (conn_ != nullptr) return conn_;
    const auto now = std::chrono::steady_clock::now();
    if (now < quiet_until_ || !daemon_answers(answer_wait_)) {
        if (now >= quiet_until_) quiet_until_ = now + quiet_;
        error_ = no_answer();
        return nullptr;
    }
    char* err = nullptr;
    // No start of its own: daemon_answers() started it without the program's sound name.
    SPDConnection* c = spd_open2("qel-vevu", "main", nullptr, SPD_MODE_THREADED, nullptr, 0, &err);
    if (c == nullptr) {
        error_ = err != nullptr ? err : "could not connect to speech-dispatcher";
        std::free(err);
        return nullptr;
    }
    std::free(err);
    conn_ = c;
    {
        std::lock_guard lock(watch_mutex_);
        watch_fd_ = ::fcntl(c->socket, F_DUPFD_CLOEXEC, 0);
        cut_ = false;
    }
    {
        Watch watch(*this);
        client_id_ = static_cast<std::size_t>(spd_get_client_id(c));
        c->callback_end = on_notification;
        c->callback_cancel = on_notification;
        spd_set_notification_on(c, SPD_END);
        spd_set_notification_on(c, SPD_CANCEL);
    }
    try {
        fail_if_cut();
    } catch (const std::exception& e) {
        error_ = e.what();
        return nullptr;
    }
    error_.clear();
    return conn_;
}

// Closes the connection; the texts it still had queued end as cancelled.
void SpeechdClient::drop() {
    if (conn_ == nullptr) return;
    // The library's thread has ended on the broken connection or is cancelled here.
    spd_close(static_cast<SPDConnection*>(conn_));
    conn_ = nullptr;
    {
        std::lock_guard lock(watch_mutex_);
        if (watch_fd_ >= 0) ::close(watch_fd_);
        watch_fd_ = -1;
        cut_ = false;
    }
    std::vector<std::function<void(const char*)>> cancelled;
    {
        Pending& p = pending();
        std::lock_guard plock(p.mutex);
        const std::size_t client = client_id_;
        for (auto it = p.handlers.begin(); it != p.handlers.end();) {
            if (it->first.first == client) {
                cancelled.push_back(std::move(it->second));
                it = p.handlers.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(p.early, [client](const auto& e) { return e.first.first == client; });
    }
    for (auto& handler : cancelled) handler("cancel");
}

void SpeechdClient::fail_if_cut() {
    {
        std::lock_guard lock(watch_mutex_);
        if (!cut_) return;
    }
    drop();
    quiet_until_ = std::chrono::steady_clock::now() + quiet_;
    throw Error(no_answer());
}

void SpeechdClient::cut_stuck_call(bool now) {
    std::lock_guard lock(watch_mutex_);
    if (watch_fd_ < 0 || !call_since_) return;
    if (!now && std::chrono::steady_clock::now() - *call_since_ < answer_wait_) return;
    // Only the reading side: the library then sees the end of the connection, and its own
    // writes raise no SIGPIPE.
    ::shutdown(watch_fd_, SHUT_RD);
    cut_ = true;
}

SpeechdStatus SpeechdClient::status() {
    SpeechdStatus st;
    st.installed = on_path("speech-dispatcher");
    st.os_release = os_release_text();
    try {
        auto held = lock();
        auto* c = static_cast<SPDConnection*>(connect());
        if (c != nullptr) {
            char** mods = nullptr;
            {
                Watch watch(*this);
                mods = spd_list_modules(c);
            }
            if (mods != nullptr) {
                for (char** m = mods; *m != nullptr; ++m) st.modules.emplace_back(*m);
                free_spd_modules(mods);
            }
            fail_if_cut();
        }
        st.running = conn_ != nullptr;
        st.error = error_;
    } catch (const std::exception& e) {
        st.modules.clear();
        st.error = e.what();
    }
    return st;
}

void SpeechdClient::control(const std::string& action) {
    int (*op)(SPDConnection*) = nullptr;
    if (action == "pause") op = spd_pause;
    else if (action == "resume") op = spd_resume;
    else if (action == "cancel") op = spd_cancel;
    else throw Error("speech-dispatcher: unknown action " + action);
    auto held = lock();
    auto* c = static_cast<SPDConnection*>(connect());
    if (c == nullptr) throw Error(error_);
    int rc = 0;
    {
        Watch watch(*this);
        rc = op(c);
    }
    fail_if_cut();
    if (rc != 0) throw Error("speech-dispatcher: " + action + " failed");
}

void SpeechdClient::say(const std::string& text, const std::string& voice, double rate,
                        std::function<void(const char*)> on_end) {
    auto held = lock();
    auto* c = static_cast<SPDConnection*>(connect());
    if (c == nullptr) throw Error(error_);
    int id = -1;
    {
        Watch watch(*this);
        // An empty name asks for the default voice: the daemon's default voice type, which
        // also undoes a voice an earlier call chose on this connection.
        if (voice.empty())
            spd_set_voice_type(c, SPD_MALE1);
        else
            spd_set_synthesis_voice(c, voice.c_str());
        spd_set_voice_rate(c, speechd_rate(rate));
        id = spd_say(c, SPD_TEXT, text.c_str());
    }
    fail_if_cut();
    if (id < 0) {
        // The library marks a connection it found broken (the daemon went away) before it
        // wakes the call: the next call makes a new one.
        if (c->stream == nullptr) drop();
        throw Error("speech-dispatcher: the text could not be queued");
    }
    const Key key{client_id_, static_cast<std::size_t>(id)};
    const char* early = nullptr;
    {
        Pending& p = pending();
        std::lock_guard plock(p.mutex);
        if (auto it = p.early.find(key); it != p.early.end()) {
            early = it->second;
            p.early.erase(it);
        } else {
            p.handlers.emplace(key, std::move(on_end));
        }
    }
    if (early != nullptr) on_end(early);
}

namespace {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the client outlives the runtime's tasks
core::Task<void> watch_calls(SpeechdClient& client, std::shared_ptr<std::atomic<bool>> done) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto tick = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), client.answer_wait() / 4);
    while (!done->load()) {
        timer.expires_after(tick);
        co_await timer.async_wait(boost::asio::use_awaitable);
        client.cut_stuck_call(false);
    }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, client outlive the runtime's tasks
core::Task<void> run_speechd(core::Runtime& rt, SpeechdClient& client, std::function<void()> job) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    struct Done {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Done() { flag->store(true); }
    } ends{done};
    rt.spawn("speech-dispatcher watch", watch_calls(client, done));
    core::CancelOnStop on_stop(rt.stop_token(), rt.io_executor(), [&client] { client.cut_stuck_call(true); });
    auto work = rt.run_blocking(std::move(job));
    co_await std::move(work);
}

}  // namespace ovik::platform
