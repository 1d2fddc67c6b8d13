#pragma once
// A speech daemon on a private Unix socket that speaks enough of SSIP for libspeechd: it
// answers every command, queues each text and reports its end at once, and from the chosen
// SPEAK on (or from the start) answers nothing more on any connection, as a daemon whose output
// module hangs does. One thread of its own, one connection at a time.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace ovik::fakes {

class FakeSsipDaemon {
public:
    // Silent from the `silent_from`-th text on (1: the first; 0: from the first command; -1:
    // never).
    FakeSsipDaemon(std::filesystem::path socket_path, int silent_from);
    ~FakeSsipDaemon();
    FakeSsipDaemon(const FakeSsipDaemon&) = delete;
    FakeSsipDaemon& operator=(const FakeSsipDaemon&) = delete;

    // The value for SPEECHD_ADDRESS.
    std::string address() const { return "unix_socket:" + path_.string(); }
    void answer_again() { silent_from_ = -1; }
    // From the `text`-th SPEAK on, the daemon closes that connection at once, as one that dies
    // mid-conversation does; the client's next write meets a closed socket.
    void hang_up_from(int text) { hang_up_from_ = text; }
    int texts() const { return texts_.load(); }
    int connections() const { return connections_.load(); }

private:
    void run();
    void serve(int fd);
    std::filesystem::path path_;
    int listen_fd_ = -1;
    std::atomic<int> silent_from_;
    std::atomic<int> hang_up_from_{0};
    std::atomic<int> texts_{0};
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ovik::fakes
