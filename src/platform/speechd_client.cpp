#include "platform/speechd_client.hpp"

#include <unistd.h>

#include <libspeechd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "core/error.hpp"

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

}  // namespace

int speechd_rate(double rate) {
    const double r = std::clamp(rate, 0.5, 6.0);
    const double v = r < 1.0 ? (r - 1.0) / 0.5 * 100.0 : (r - 1.0) / 5.0 * 100.0;
    return static_cast<int>(std::lround(v));
}

SpeechdClient::~SpeechdClient() {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return;
    auto* c = static_cast<SPDConnection*>(conn_);
    const auto client = static_cast<std::size_t>(spd_get_client_id(c));
    // Closing joins the library's thread: no notification comes after it.
    spd_close(c);
    Pending& p = pending();
    std::lock_guard plock(p.mutex);
    std::erase_if(p.handlers, [client](const auto& h) { return h.first.first == client; });
    std::erase_if(p.early, [client](const auto& e) { return e.first.first == client; });
}

void* SpeechdClient::connect() {
    if (conn_ != nullptr) return conn_;
    char* err = nullptr;
    SPDConnection* c = spd_open2("qel-vevu", "main", nullptr, SPD_MODE_THREADED, nullptr, 1, &err);
    if (c == nullptr) {
        error_ = err != nullptr ? err : "could not connect to speech-dispatcher";
        std::free(err);
        return nullptr;
    }
    std::free(err);
    c->callback_end = on_notification;
    c->callback_cancel = on_notification;
    spd_set_notification_on(c, SPD_END);
    spd_set_notification_on(c, SPD_CANCEL);
    error_.clear();
    conn_ = c;
    return conn_;
}

SpeechdStatus SpeechdClient::status() {
    SpeechdStatus st;
    st.installed = on_path("speech-dispatcher");
    st.os_release = os_release_text();
    std::lock_guard lock(mutex_);
    auto* c = static_cast<SPDConnection*>(connect());
    st.running = c != nullptr;
    st.error = error_;
    if (c != nullptr) {
        if (char** mods = spd_list_modules(c)) {
            for (char** m = mods; *m != nullptr; ++m) st.modules.emplace_back(*m);
            free_spd_modules(mods);
        }
    }
    return st;
}

void SpeechdClient::control(const std::string& action) {
    int (*op)(SPDConnection*) = nullptr;
    if (action == "pause") op = spd_pause;
    else if (action == "resume") op = spd_resume;
    else if (action == "cancel") op = spd_cancel;
    else throw Error("speech-dispatcher: unknown action " + action);
    std::lock_guard lock(mutex_);
    auto* c = static_cast<SPDConnection*>(connect());
    if (c == nullptr) throw Error(error_);
    if (op(c) != 0) throw Error("speech-dispatcher: " + action + " failed");
}

void SpeechdClient::say(const std::string& text, const std::string& voice, double rate,
                        std::function<void(const char*)> on_end) {
    std::lock_guard lock(mutex_);
    auto* c = static_cast<SPDConnection*>(connect());
    if (c == nullptr) throw Error(error_);
    // An empty name asks for the default voice: the daemon's default voice type, which also
    // undoes a voice an earlier call chose on this connection.
    if (voice.empty())
        spd_set_voice_type(c, SPD_MALE1);
    else
        spd_set_synthesis_voice(c, voice.c_str());
    spd_set_voice_rate(c, speechd_rate(rate));
    const int id = spd_say(c, SPD_TEXT, text.c_str());
    if (id < 0) throw Error("speech-dispatcher: the text could not be queued");
    const Key key{static_cast<std::size_t>(spd_get_client_id(c)), static_cast<std::size_t>(id)};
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

}  // namespace ovik::platform
