// A stand-in for the KoboldCpp engine program, driven by environment variables:
//   FAKE_ENGINE_ARGV_FILE   write the arguments (one a line), the working folder ("cwd=...")
//                           and PYTHONUNBUFFERED ("env=...") there
//   FAKE_ENGINE_PID_FILE    write "{own pid} {grandchild pid}" there
//   FAKE_ENGINE_LINES       print that many numbered lines ("line 1", ...) first
//   FAKE_ENGINE_EXIT        exit with that code right after "Loading Text Model"
//   FAKE_ENGINE_IGNORE_TERM ignore SIGTERM (the grandchild does not)
//   FAKE_ENGINE_SERVE_AFTER start serving only once that file exists
//   FAKE_ENGINE_HANG        never serve
// It always starts a grandchild ("sleep 1000") in its own process group, prints two blank
// lines and "Loading Text Model" and then answers GET /v1/models on 127.0.0.1 at its --port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void serve(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "fake engine: cannot listen on %d\n", port);
        std::exit(4);
    }
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        const bool models = req.rfind("GET /v1/models ", 0) == 0;
        const std::string body = models ? R"({"object":"list","data":[{"id":"fake","object":"model"}]})" : "not found";
        const std::string head = std::string(models ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        const std::string all = head + body;
        [[maybe_unused]] auto w = ::write(c, all.data(), all.size());
        ::close(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 5001;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);

    if (const char* path = env("FAKE_ENGINE_ARGV_FILE")) {
        std::ofstream out(path);
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
        char cwd[4096] = {};
        out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
        const char* unbuffered = std::getenv("PYTHONUNBUFFERED");
        out << "env=" << (unbuffered ? unbuffered : "") << "\n";
    }

    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
        ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (const char* path = env("FAKE_ENGINE_PID_FILE")) {
        const std::string tmp = std::string(path) + ".tmp";
        {
            std::ofstream out(tmp);
            out << ::getpid() << " " << grandchild << "\n";
        }
        std::rename(tmp.c_str(), path);
    }
    if (env("FAKE_ENGINE_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);

    if (const char* n = env("FAKE_ENGINE_LINES"))
        for (int i = 1; i <= std::atoi(n); ++i) std::printf("line %d\n", i);
    std::fprintf(stderr, "fake engine on port %d\n", port);
    std::printf("\n \r\n");  // blank lines, which the log leaves out
    std::printf("Loading Text Model\n");
    std::fflush(stdout);

    if (const char* code = env("FAKE_ENGINE_EXIT")) return std::atoi(code);
    if (const char* gate = env("FAKE_ENGINE_SERVE_AFTER")) {
        struct stat st {};
        while (::stat(gate, &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (env("FAKE_ENGINE_HANG"))
        for (;;) ::pause();
    serve(port);
}
