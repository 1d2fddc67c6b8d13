/*
 * Plays each visit on a thread of its own: open() notes the link and starts a thread that takes
 * the redirect and state out of it, builds the callback target and fetches it over a plain socket.
 * The mutex guards the script, the thread list and both result lists; a visit does its network
 * work without it and takes it just to store the answers. Call wait() before reading answers(),
 * since until then a visit may still be under way.
 */
#include "fakes/browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/percent_encode.hpp"

namespace ovik::fakes {
namespace {

// "%41+b" becomes "A b". An escape needs two characters after the percent sign, so a "%4" at the
// very end is copied as it stands.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

}  // namespace

// The visits use the members through `this`, so they are joined before those members go away.
FakeBrowser::~FakeBrowser() { wait(); }

void FakeBrowser::set_visit(BrowserVisit v) {
    std::lock_guard lock(mutex_);
    visit_ = std::move(v);
}

// Keys are compared undecoded and the first match wins. For "?a=1&state=x%2By" and key "state",
// the pieces are "a=1" and "state=x%2By", giving "x+y". An absent key and an empty value both give
// an empty string.
std::string FakeBrowser::query_value(const std::string& url, const std::string& key) {
    const auto q = url.find('?');
    if (q == std::string::npos) return {};
    std::string rest = url.substr(q + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto amp = rest.find('&', start);
        const std::string piece = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = piece.find('=');
        if (eq != std::string::npos && piece.substr(0, eq) == key) return decode(piece.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

std::string FakeBrowser::get(unsigned port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: fake-browser\r\n\r\n";
        (void)!::write(fd, req.data(), req.size());
        char buf[4096];
        // Reads until the stream ends or fails, paying no heed to a content length, so the call
        // returns once the server closes the connection.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

void FakeBrowser::open(const std::string& link_url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(link_url);
    // Copied under the lock, so a later set_visit() affects later visits and not this one.
    BrowserVisit v = visit_;
    visits_.emplace_back([this, link_url, v] {
        if (v.send_nothing) return;
        const std::string redirect = query_value(link_url, "redirect");
        std::string state = query_value(link_url, "state");
        if (v.wrong_state) state += "x";
        // "http://127.0.0.1:PORT/cb"
        const auto colon = redirect.rfind(':');
        const unsigned port = static_cast<unsigned>(std::stoul(redirect.substr(colon + 1)));
        const std::string path = redirect.substr(redirect.find('/', colon));
        std::vector<std::string> got;
        if (v.favicon_first) got.push_back(get(port, "/favicon.ico"));
        std::string target = path + "?state=" + core::url_percent_encode(state);
        if (!v.error.empty())
            target += "&error=" + core::url_percent_encode(v.error);
        else
            target += "&token=" + core::url_percent_encode(v.token) + "&refresh=" + core::url_percent_encode(v.refresh);
        got.push_back(get(port, target));
        // One visit's answers go in under one lock, so the icon's answer stands right before its
        // callback's even when visits overlap.
        std::lock_guard lock(mutex_);
        for (auto& a : got) answers_.push_back(std::move(a));
    });
}

void FakeBrowser::wait() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        // The threads are taken out under the lock but joined without it: a visit needs this mutex
        // to store its answers, and joining while holding it would deadlock.
        running.swap(visits_);
    }
    for (auto& t : running) t.join();
}

std::vector<std::string> FakeBrowser::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace ovik::fakes
