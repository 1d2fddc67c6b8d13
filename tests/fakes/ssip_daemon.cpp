/*
 * Plays a speech daemon on one background thread: the constructor binds the socket and starts
 * run(), which accepts a client and leaves it to serve() until that client goes. serve() cuts the
 * stream into CRLF lines and answers them in SSIP form, swallowing text lines between SPEAK and a
 * lone dot. The atomics are shared with the test's thread, which can move the silence and hang-up
 * thresholds and read the counters meanwhile.
 */
#include "fakes/ssip_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ovik::fakes {

FakeSsipDaemon::FakeSsipDaemon(std::filesystem::path socket_path, int silent_from)
    : path_(std::move(socket_path)), silent_from_(silent_from) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path_.c_str(), sizeof(un.sun_path) - 1);
    std::filesystem::remove(path_);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0 || ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("fake ssip daemon: cannot listen on " + path_.string());
    // Comes after listen(), so a client can connect as soon as the constructor returns, even
    // before the thread first accepts.
    thread_ = std::thread([this] { run(); });
}

FakeSsipDaemon::~FakeSsipDaemon() {
    stop_ = true;
    // Both loops wake from poll() within 50 ms to see stop_. Joining before the close keeps the
    // descriptor open while the thread may still poll it.
    thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove(path_);
}

void FakeSsipDaemon::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        serve(fd);
        ::close(fd);
    }
}

// Lines until the client goes, or the fake stops; a silent daemon reads and never writes.
void FakeSsipDaemon::serve(int fd) {
    const int client = connections_.load();
    std::string buffer;
    bool in_text = false;
    auto say = [fd](const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); };
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // recv() may end mid-line: "SPE" waits in the buffer until "AK\r\n" completes it. One
        // chunk may also hold several commands.
        for (auto eol = buffer.find("\r\n"); eol != std::string::npos; eol = buffer.find("\r\n")) {
            const std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 2);
            if (silent_from_.load() == 0) continue;
            if (in_text) {
                if (line != ".") continue;
                in_text = false;
                // The first text on the first connection gets 225-1, 225 OK, then 702-1, 702-1,
                // 702 END: the message number, then the client number.
                const std::string ids = std::to_string(texts_.load()) + "\r\n";
                say("225-" + ids + "225 OK MESSAGE QUEUED\r\n");
                say("702-" + ids + "702-" + std::to_string(client) + "\r\n702 END\r\n");
                continue;
            }
            if (line == "SPEAK" || line == "speak") {
                // Counted before both checks, so a text that is hung up on or left unanswered has
                // a number too. If both thresholds fall on one text, the hang-up wins.
                const int text = texts_.fetch_add(1) + 1;
                const int hang = hang_up_from_.load();
                if (hang > 0 && text >= hang) return;
                const int silent = silent_from_.load();
                // With silent_from_ at 2, the second text sets it to 0, and the check at the top
                // of the loop then drops every line until answer_again() makes it -1.
                if (text >= silent && silent > 0) {
                    silent_from_ = 0;  // this text and everything after it go unanswered
                    continue;
                }
                in_text = true;
                say("230 OK RECEIVING DATA\r\n");
            } else if (line == "HISTORY GET CLIENT_ID") {
                say("245-" + std::to_string(client) + "\r\n245 OK CLIENT ID SENT\r\n");
            } else if (line == "LIST OUTPUT_MODULES") {
                say("250-espeak-ng\r\n250 OK MODULE LIST SENT\r\n");
            } else if (line == "QUIT") {
                say("231 HAPPY HACKING\r\n");
                return;
            } else {
                say("200 OK\r\n");
            }
        }
    }
}

}  // namespace ovik::fakes
