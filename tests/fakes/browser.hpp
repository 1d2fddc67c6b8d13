#pragma once
// Plays the system browser for a hand-off: given the link URL the application opened (or
// showed), it goes to the loopback redirect address in it with what the site would answer:
// tokens, an error, a wrong state, or nothing; optionally asking for the site icon first.
// Each visit runs on a thread of its own, as a browser would; the destructor waits for them.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovik::fakes {

struct BrowserVisit {
    std::string token = "site-token";
    std::string refresh = "site-refresh";
    std::string error;          // sent instead of the tokens when not empty
    bool wrong_state = false;   // answers with another state
    bool favicon_first = false; // GET /favicon.ico before the redirect
    bool send_nothing = false;  // opens the page and never comes back
};

class FakeBrowser {
public:
    ~FakeBrowser();

    void set_visit(BrowserVisit v);
    // Visits `link_url` ("...?redirect=<enc>&state=<enc>") in the background.
    void open(const std::string& link_url);
    void wait();

    // The raw HTTP answers the loopback page gave, in order.
    std::vector<std::string> answers() const;
    std::vector<std::string> opened() const;

    // A plain HTTP/1.1 GET of `target` on 127.0.0.1:`port`; the whole raw answer.
    static std::string get(unsigned port, const std::string& target);
    // The decoded value of `key` in a URL's query.
    static std::string query_value(const std::string& url, const std::string& key);

private:
    mutable std::mutex mutex_;
    BrowserVisit visit_;
    std::vector<std::thread> visits_;
    std::vector<std::string> answers_;
    std::vector<std::string> opened_;
};

}  // namespace ovik::fakes
