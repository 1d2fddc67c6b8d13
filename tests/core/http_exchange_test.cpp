#include "core/http_engine.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/http_server.hpp"
#include "support/http_loop.hpp"

namespace ovik::core {
namespace {

using namespace std::chrono_literals;
using Step = HttpExchange::Step;

// A loopback listener that never accepts, its one-place queue taken: a connection to it waits
// unanswered (the kernel drops a SYN that finds the queue full).
class Unanswered {
public:
    Unanswered() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(a.sin_port);
        queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(queued_, reinterpret_cast<sockaddr*>(&a), n);
    }
    ~Unanswered() {
        ::close(queued_);
        ::close(listener_);
    }
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;
    int queued_ = -1;
    std::uint16_t port_ = 0;
};

struct Answer {
    Step head = Step::Failed;
    bool timed_out = false;
    long status = 0;
    std::string body;
};

Task<Answer> fetch(HttpEngine* http, HttpSpec spec, std::stop_token abort) {
    HttpExchange ex(*http, std::move(spec), std::move(abort));
    Answer out;
    out.head = co_await ex.head();
    out.timed_out = ex.timed_out();
    if (out.head != Step::Ready) co_return out;
    out.status = ex.status();
    std::string piece;
    while (co_await ex.next_piece(piece) == Step::Piece) out.body += piece;
    co_return out;
}

TEST(HttpExchange, ASocketClosedBeforeItConnectedLeavesNothingToTheNextOneOnItsNumber) {
    // curl closes a socket whose connect never finished without its close callback; the next
    // socket is likely to get the same number, and must be watched as itself.
    fakes::HttpServer server;
    server.route("GET", "/late", [](const fakes::ReceivedRequest&, fakes::HttpReply& reply) {
        // Late enough that the engine already waits for the answer when it comes.
        if (reply.sleep_for(200ms)) reply.respond(200, "late");
    });
    struct Case {
        const char* what;
        bool abort;  // else the connect times out
    };
    for (const Case& c : {Case{"connect timed out", false}, Case{"aborted while connecting", true}}) {
        test::HttpLoop loop;
        auto start = [&loop](HttpSpec spec, std::stop_token abort) {
            spec.no_proxy = true;
            return boost::asio::co_spawn(loop.rt.io_executor(), fetch(&loop.http, std::move(spec), std::move(abort)),
                                         boost::asio::use_future);
        };
        Unanswered nobody;
        std::atomic<bool> opened{false};
        std::stop_source stop;
        HttpSpec dead;
        dead.url = nobody.url();
        if (c.abort) {
            dead.admit_peer = [&opened](const sockaddr*, socklen_t) { return opened = true; };
        } else {
            dead.connect_timeout = 100ms;
        }
        auto first = start(dead, stop.get_token());
        if (c.abort) {
            for (int i = 0; i < 1000 && !opened; ++i) std::this_thread::sleep_for(10ms);
            stop.request_stop();
        }
        const Answer gone = first.get();
        EXPECT_EQ(gone.head, c.abort ? Step::Aborted : Step::Failed) << c.what;
        EXPECT_EQ(gone.timed_out, !c.abort) << c.what;

        HttpSpec late;
        late.url = server.url("/late");
        late.total_timeout = 5s;  // a lost wake-up shows as this timeout instead of a hang
        const Answer next = start(late, {}).get();
        EXPECT_EQ(next.head, Step::Ready) << c.what;
        EXPECT_FALSE(next.timed_out) << c.what;
        EXPECT_EQ(next.status, 200) << c.what;
        EXPECT_EQ(next.body, "late") << c.what;
    }
}

}  // namespace
}  // namespace ovik::core
