/*
 * Asks a local model server to load or unload one model. Both paths trim and validate the caller's
 * name before anything is started or sent, and both report trouble by throwing an Error whose text
 * is the code, so a normal return means success. The LM Studio path builds an argument list and
 * runs the tool to its end. The Ollama path posts one JSON body and reads the whole answer before
 * judging it.
 */
#include "models/local_apps/local_model_load.hpp"

#include <unicode/uchar.h>

#include "core/app_version.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/local_apps/tool_run.hpp"

namespace ovik::models {
namespace {

// Counted in bytes, not characters: 101 characters of three bytes each make 303 and are refused.
constexpr std::size_t kMaxNameBytes = 300;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Alphabetic or numeric (any script).
bool is_alnum(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace

bool lmstudio_key_valid(std::string_view key) {
    // The key is passed to the tool as a bare argument, so a leading "-" would let it be read as
    // an option.
    if (key.empty() || key.size() > kMaxNameBytes || key.front() == '-' || !core::valid_utf8(key)) return false;
    for (char32_t cp : core::code_points_lossy(key)) {
        // The ASCII test has to come before the cast: U+2040 would narrow to 0x40, which is "@",
        // and pass.
        if (cp < 0x80 && std::string_view("._-/:@+").find(static_cast<char>(cp)) != std::string_view::npos) continue;
        if (!is_alnum(cp)) return false;
    }
    return true;
}

std::vector<std::string> lmstudio_args(bool load, const std::string& raw_key, std::optional<std::uint32_t> context) {
    const std::string key(core::trim_unicode_space(raw_key));
    if (!lmstudio_key_valid(key)) throw Error("invalid");
    // An unload returns here, so a context given with it is ignored, even one out of range.
    if (!load) return {"unload", key};
    std::vector<std::string> args{"load", key, "-y"};
    if (context) {
        if (*context < 256 || *context > 1'048'576) throw Error("invalid");
        args.push_back("-c");
        args.push_back(std::to_string(*context));
    }
    return args;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<void> lmstudio_model_load(core::Runtime& rt, DiscoveryEnv env, bool load, std::string key,
                                     std::optional<std::uint32_t> context, LmsDeadlines deadlines) {
    // Built before the tool is looked up, so a bad key gives "invalid" even where no tool is
    // installed.
    auto args = lmstudio_args(load, key, context);
    const auto lms = find_lms(env);
    if (!lms) throw Error("nocli");
    auto run = run_tool(rt, *lms, std::move(args), lms->parent_path(), load ? deadlines.load : deadlines.unload);
    const ToolRun r = co_await std::move(run);
    switch (r.kind) {
        case ToolRun::Kind::NotStarted:
        case ToolRun::Kind::WaitFailed: throw Error("spawn");
        case ToolRun::Kind::TimedOut: throw Error("timeout");
        case ToolRun::Kind::Exited:
            if (r.exit_code != 0) throw Error("failed");
    }
}

bool ollama_model_name_valid(std::string_view name) {
    // Decoding is lossy, so without the UTF-8 test broken bytes would become replacement
    // characters, which the loop accepts.
    if (name.empty() || name.size() > kMaxNameBytes || !core::valid_utf8(name)) return false;
    for (char32_t cp : core::code_points_lossy(name))
        if (core::is_unicode_space(cp) || is_control(cp)) return false;
    return true;
}

nlohmann::ordered_json ollama_keep_alive_body(const std::string& name, bool load) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Ollama keeps a model loaded indefinitely on a negative value and unloads it at once on 0.
    j["keep_alive"] = load ? -1 : 0;
    j["model"] = name;
    j["stream"] = false;
    return j;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<void> ollama_model(core::HttpEngine& engine, bool load, std::string raw_model, OllamaModelOptions o) {
    const std::string model(core::trim_unicode_space(raw_model));
    if (!ollama_model_name_valid(model)) throw Error("invalid");
    core::HttpSpec spec;
    spec.method = "POST";
    spec.url = o.root + "/api/generate";
    spec.headers = {{"content-type", "application/json"}};
    spec.body = ollama_keep_alive_body(model, load).dump();
    spec.user_agent = "qel-vode/" + core::app_version();
    spec.no_proxy = true;
    spec.connect_timeout = o.connect_timeout;
    spec.total_timeout = load ? o.load_timeout : o.unload_timeout;
    core::HttpExchange x(engine, std::move(spec));
    using Step = core::HttpExchange::Step;
    auto no_answer = [&x] { return Error(x.timed_out() ? "timeout" : "unreachable"); };
    const Step head = co_await x.head();
    if (head != Step::Ready) throw no_answer();
    std::string body, piece;
    for (;;) {
        const Step s = co_await x.next_piece(piece);
        if (s == Step::End) break;
        if (s != Step::Piece) throw no_answer();
        // Written as a subtraction that cannot wrap, because body never grows past the cap; an
        // answer of exactly the cap is still accepted.
        if (piece.size() > kOllamaModelBodyCap - body.size()) throw Error("unreachable");
        body += piece;
    }
    const auto j = core::json_read_strict_or_discarded(body);
    // Comes before the status test, so the server's own text wins over "HTTP 404", and an error
    // sent with status 200 still fails.
    if (j.is_object())
        if (auto it = j.find("error"); it != j.end() && it->is_string()) throw Error(it->get<std::string>());
    if (x.status() < 200 || x.status() > 299) throw Error("HTTP " + std::to_string(x.status()));
}

}  // namespace ovik::models
