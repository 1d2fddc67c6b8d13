/*
 * Gives the voice tests an engine that works in a temporary folder, and ways to watch it from
 * outside. A test plants marker files, starts the engine and polls its status with eventually,
 * because phases and log lines change on other threads or processes. The status is read anew on
 * every call, so no helper holds stale state. Requests to a running server go through http_call,
 * which blocks until the reply or the timeout.
 */
#pragma once
// Shared pieces of the voice tests: an engine over a scratch data folder, the stand-in model
// packages in a real virtual environment, and a plain HTTP client.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/http_loop.hpp"
#include "voice/speech_engine.hpp"

namespace ovik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fakes folder sits beside the fixtures folder: /t/fixtures gives /t/fakes/speech_models. The
// macro must not end in a slash, or parent_path would strip only that slash.
inline const fs::path kSpeechModels = fs::path(OVIK_FIXTURES_DIR).parent_path() / "fakes" / "speech_models";
inline const fs::path kFakeUv = fs::path(OVIK_FIXTURES_DIR).parent_path() / "fakes" / "fake_uv";

// Polls about every 10 ms and returns as soon as pred holds. It may call pred many times, so pred
// must be safe to repeat.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a change during the final sleep; it also means pred runs at least once
    // with a zero limit.
    return pred();
}

// A real virtual environment at `venv` with the stand-in packages in it.
inline void make_venv(const fs::path& venv) {
    fs::create_directories(venv.parent_path());
    const std::string cmd = "python3 -m venv --without-pip '" + venv.string() + "'";
    // A failed assertion returns from this helper only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Holds only where python3 is version 3.11. Otherwise this folder does not exist and the copy
    // below throws.
    const fs::path site = venv / "lib" / "python3.11" / "site-packages";
    for (const char* pkg : {"torch", "chatterbox", "chatterbox_flash", "huggingface_hub"})
        fs::copy(kSpeechModels / pkg, site / pkg, fs::copy_options::recursive);
}

// An engine whose data folder is a scratch folder.
struct EngineFixture : ::testing::Test {
    // Declaration order matters: the engine's initializer uses dir and loop, and the engine is
    // destroyed before both of them.
    ScratchDir dir;
    HttpLoop loop;
    voice::SpeechEngineOptions options() {
        voice::SpeechEngineOptions o;
        // Captures the path by value, so the callback does not depend on the fixture.
        o.app_data = [p = dir.path()] { return p; };
        return o;
    }
    std::unique_ptr<voice::SpeechEngine> engine = std::make_unique<voice::SpeechEngine>(loop.rt, loop.http, options());
    voice::EnginePaths paths = engine->paths();

    // The environment and weights markers of `v`, with `python` as its interpreter.
    void plant(voice::Variant v) {
        put_file(paths.env_marker(v));
        put_file(paths.weights_marker(v));
    }
    nlohmann::ordered_json server() { return engine->status()["server"]; }
    nlohmann::ordered_json install() { return engine->status()["install"]; }
};

// A status of 0 means the transfer failed; body may still hold whatever arrived before that.
struct HttpReply {
    long status = 0;
    std::string body;
    std::string content_type;
};

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // curl treats any other count as a write error and aborts the transfer.
    return size * n;
}

// One request to 127.0.0.1:port; `token` empty: no token header.
inline HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& path,
                           const std::string& token, const std::optional<std::string>& body = std::nullopt,
                           long timeout_ms = 30000) {
    HttpReply r;
    CURL* c = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("X-Qel-Token: " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (body) {
        // curl keeps this pointer without copying, so body must live until the transfer ends. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    if (method == "OPTIONS") curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        // The string belongs to the handle and is null when the reply has no such header, so it is
        // copied before cleanup.
        char* ct = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
        if (ct) r.content_type = ct;
    }
    // The list must outlive the transfer, since curl does not copy it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace ovik::test
