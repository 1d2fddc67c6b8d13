/*
 * Answers as local model servers would, from replies that the tests set. Routes are registered
 * once in the constructors, and their handlers look the answer up when a request arrives, so a
 * change applies from the next request on. Each handler copies what it needs under the mutex and
 * replies after letting go of it, so a slow client or a held pull does not block the setters. The
 * pull handler also signals a condition variable once its pieces are out.
 */
#include "fakes/ollama_server.hpp"

namespace ovik::fakes {
namespace {

const Headers kJson{{"Content-Type", "application/json"}};

// Unset paths fall through to a plain-text 404, unlike the JSON type used for set answers.
void answer_canned(const std::vector<std::pair<std::string, CannedAnswer>>& canned, const std::string& path,
                   HttpReply& reply) {
    for (const auto& [p, a] : canned)
        if (p == path) return reply.respond(a.status, a.body, kJson);
    reply.respond(404, "404 page not found");
}

}  // namespace

OllamaServer::OllamaServer(std::uint16_t port) : http_(port) {
    for (const char* path : {"/api/version", "/api/tags", "/api/ps", "/v1/models"}) {
        http_.route("GET", path, [this](const ReceivedRequest& req, HttpReply& reply) {
            std::vector<std::pair<std::string, CannedAnswer>> canned;
            {
                std::lock_guard lock(m_);
                canned = canned_;
            }
            answer_canned(canned, req.path, reply);
        });
    }
    http_.route("POST", "/api/generate", [this](const ReceivedRequest& req, HttpReply& reply) {
        CannedAnswer a;
        {
            std::lock_guard lock(m_);
            // The body is stored in the same locked step that picks the answer, before the reply
            // goes out, so a client that has its answer finds its body in `generate_bodies()`.
            generate_bodies_.push_back(req.body);
            a = generate_;
        }
        reply.respond(a.status, a.body, kJson);
    });
    http_.route("POST", "/api/pull", [this](const ReceivedRequest& req, HttpReply& reply) {
        PullPlan plan;
        {
            std::lock_guard lock(m_);
            pull_bodies_.push_back(req.body);
            plan = pull_;
        }
        reply.start(plan.status, {{"Content-Type", "application/x-ndjson"}});
        for (const auto& piece : plan.pieces) {
            // A client that leaves midway ends the handler here, and that pull is not counted as
            // started.
            if (!reply.write(piece)) return;
            if (plan.pause.count() > 0) reply.sleep_for(plan.pause);
        }
        {
            std::lock_guard lock(m_);
            // Counted after the last piece and its pause, whatever the plan's end. With three
            // pieces and the default 5 ms pause, a waiter wakes after about 15 ms and knows that
            // the pieces were written.
            ++pulls_started_;
        }
        cv_.notify_all();
        if (plan.end == PullPlan::End::Cut) return reply.abort();
        if (plan.end == PullPlan::End::Hold) {
            // Until the client goes (a write fails) or the server stops. A space ends no line, so
            // what was sent last stays unfinished.
            while (reply.sleep_for(std::chrono::milliseconds(20)) && reply.write(" ")) {
            }
            return;
        }
        reply.finish();
    });
}

void OllamaServer::set(const std::string& path, CannedAnswer answer) {
    std::lock_guard lock(m_);
    // Removing the old entry first keeps one per path; the lookup stops at the first match, so an
    // older duplicate would hide the new answer.
    std::erase_if(canned_, [&](const auto& e) { return e.first == path; });
    canned_.emplace_back(path, std::move(answer));
}

void OllamaServer::set_generate(CannedAnswer answer) {
    std::lock_guard lock(m_);
    generate_ = std::move(answer);
}

void OllamaServer::set_pull(PullPlan plan) {
    std::lock_guard lock(m_);
    pull_ = std::move(plan);
}

std::vector<std::string> OllamaServer::generate_bodies() const {
    std::lock_guard lock(m_);
    return generate_bodies_;
}

std::vector<std::string> OllamaServer::pull_bodies() const {
    std::lock_guard lock(m_);
    return pull_bodies_;
}

bool OllamaServer::wait_pull_started(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // The count is never reset, so after the first pull later calls return true at once. Testing
    // it under the lock also catches a pull that started before the wait.
    return cv_.wait_for(lock, timeout, [this] { return pulls_started_ > 0; });
}

// Covers the GET listings only; generate and pull keep what was set before. A later `set` can
// still replace a single answer.
void OllamaServer::answer_everything() {
    set("/api/version", {200, R"({"version":"0.12.3"})"});
    set("/v1/models", {200, R"({"object":"list","data":[{"id":"llama3.2:3b"}]})"});
    set("/api/tags", {200, R"({"models":[{"name":"llama3.2:3b","size":2019393189},{"name":"qwen3:8b","size":5225376047}]})"});
    set("/api/ps", {200, R"({"models":[{"name":"llama3.2:3b","context_length":8192,"size_vram":3000000000}]})"});
}

// Paths left unset answer 404, so a test can offer some of the listings and leave out the others.
LmStudioServer::LmStudioServer(std::uint16_t port) : http_(port) {
    for (const char* path : {"/api/v1/models", "/api/v0/models", "/v1/models"}) {
        http_.route("GET", path, [this](const ReceivedRequest& req, HttpReply& reply) {
            std::vector<std::pair<std::string, CannedAnswer>> canned;
            {
                std::lock_guard lock(m_);
                canned = canned_;
            }
            answer_canned(canned, req.path, reply);
        });
    }
}

void LmStudioServer::set(const std::string& path, CannedAnswer answer) {
    std::lock_guard lock(m_);
    std::erase_if(canned_, [&](const auto& e) { return e.first == path; });
    canned_.emplace_back(path, std::move(answer));
}

}  // namespace ovik::fakes
