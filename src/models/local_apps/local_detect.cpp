#include "models/local_apps/local_detect.hpp"

#include <memory>
#include <type_traits>
#include <vector>

#include "core/json_strict.hpp"
#include "models/local_apps/gather.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;
using Step = core::HttpExchange::Step;
// Bodies at least this long are parsed off the I/O loop. A listing, read without building its
// document, holds the loop for well under a millisecond up to kReadInline; past it, it too is
// read on the blocking pool.
constexpr std::size_t kParseInline = 16 * 1024;
constexpr std::size_t kReadInline = 128 * 1024;

core::HttpSpec loopback_get(std::string url, std::chrono::milliseconds timeout) {
    core::HttpSpec spec;
    spec.url = std::move(url);
    spec.no_proxy = true;  // every address is on this computer
    spec.total_timeout = timeout;
    return spec;
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<ProbeOutcome> probe_answers(core::HttpEngine& engine, std::string url, std::chrono::milliseconds timeout) {
    core::HttpExchange x(engine, loopback_get(std::move(url), timeout));
    if (co_await x.head() != Step::Ready) co_return ProbeOutcome::None;
    co_return x.status() >= 200 && x.status() <= 299 ? ProbeOutcome::Ok : ProbeOutcome::Other;
}

namespace {

// The body of one GET whatever the status; nothing when no answer came, it did not arrive whole
// within `timeout` or it exceeds `cap`.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::optional<std::string>> get_body_quiet(core::HttpEngine& engine, std::string url,
                                                      std::chrono::milliseconds timeout, std::size_t cap) {
    core::HttpExchange x(engine, loopback_get(std::move(url), timeout));
    if (co_await x.head() != Step::Ready) co_return std::nullopt;
    if (x.content_length() && *x.content_length() > cap) co_return std::nullopt;
    std::string body, piece;
    for (;;) {
        const Step s = co_await x.next_piece(piece);
        if (s == Step::End) break;
        if (s != Step::Piece) co_return std::nullopt;
        if (piece.size() > cap - body.size()) co_return std::nullopt;
        body += piece;
    }
    co_return body;
}

// One GET of a model listing, read by `read` straight into its records; nothing as with
// get_json_quiet(), or when `read` refuses the text.
template <class T>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::optional<T>> get_listing_quiet(core::HttpEngine& engine, std::string url, std::chrono::milliseconds timeout,
                                               std::optional<T> (*read)(std::string_view)) {
    auto op = get_body_quiet(engine, std::move(url), timeout, kDetectBodyCap);
    std::optional<std::string> body = co_await std::move(op);
    if (!body) co_return std::nullopt;
    if (body->size() < kReadInline) co_return read(*body);
    auto off = engine.runtime().run_blocking([read, text = std::move(*body)] { return read(text); });
    co_return co_await std::move(off);
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::optional<Json>> get_json_quiet(core::HttpEngine& engine, std::string url,
                                               std::chrono::milliseconds timeout, std::size_t cap) {
    auto op = get_body_quiet(engine, std::move(url), timeout, cap);
    std::optional<std::string> body = co_await std::move(op);
    if (!body) co_return std::nullopt;
    auto parse = [](const std::string& text) { return core::json_read_strict_or_discarded(text); };
    Json j;
    if (body->size() < kParseInline) {
        j = parse(*body);
    } else {
        // A long document is parsed on the blocking pool: the loop goes on serving the others.
        auto off = engine.runtime().run_blocking([parse, text = std::move(*body)] { return parse(text); });
        j = co_await std::move(off);
    }
    if (j.is_discarded()) co_return std::nullopt;
    co_return j;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<LocalModels> local_models_detect(core::HttpEngine& engine, std::vector<std::string> probe,
                                            DetectOptions options) {
    core::Runtime& rt = engine.runtime();
    // The scan starts first and runs on the blocking pool while the requests go out. Each
    // request's task holds its answer's slot here (an aliasing pointer into the whole).
    struct Shared {
        std::optional<InstalledScan> scan;
        ProbeOutcome lm_running = ProbeOutcome::None, ollama_v1 = ProbeOutcome::None, kobold = ProbeOutcome::None;
        std::optional<Json> version, ps;
        std::optional<std::vector<LocalModel>> tags;
        std::optional<LmStudioListing> lm_listing;
        std::vector<ProbeOutcome> probes;
    };
    auto shared = std::make_shared<Shared>();
    const auto& o = options;
    const auto t = o.timeout;

    std::vector<std::string> kept;
    for (const auto& p : probe) {
        if (kept.size() >= kMaxProbes) break;
        if (is_loopback_url(p)) kept.push_back(p);
    }

    shared->probes.assign(kept.size(), ProbeOutcome::None);
    const auto slot = [&shared](auto& member) { return std::shared_ptr<std::remove_reference_t<decltype(member)>>(shared, &member); };

    std::vector<core::Task<void>> tasks;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
    tasks.push_back([](core::Runtime& rt, DetectOptions o, std::shared_ptr<Shared> sh) -> core::Task<void> {
        try {
            auto scan = rt.run_blocking([o] { return installed_scan(o.env, o.managed); });
            sh->scan = co_await std::move(scan);
        } catch (...) {
            // A scan that ended without a result counts as nothing found on disk.
        }
    }(rt, o, shared));
    auto probe_into = [&engine, t](std::shared_ptr<ProbeOutcome> out, std::string url) -> core::Task<void> {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): e outlives the runtime's tasks
        return [](core::HttpEngine& e, std::shared_ptr<ProbeOutcome> out, std::string url,
                  std::chrono::milliseconds t) -> core::Task<void> {
            auto op = probe_answers(e, std::move(url), t);
            *out = co_await std::move(op);
        }(engine, std::move(out), std::move(url), t);
    };
    auto json_into = [&engine, t](std::shared_ptr<std::optional<Json>> out, std::string url) -> core::Task<void> {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): e outlives the runtime's tasks
        return [](core::HttpEngine& e, std::shared_ptr<std::optional<Json>> out, std::string url,
                  std::chrono::milliseconds t) -> core::Task<void> {
            auto op = get_json_quiet(e, std::move(url), t);
            *out = co_await std::move(op);
        }(engine, std::move(out), std::move(url), t);
    };
    Shared& sh = *shared;
    tasks.push_back(probe_into(slot(sh.lm_running), o.roots.lmstudio + "/v1/models"));
    tasks.push_back(probe_into(slot(sh.ollama_v1), o.roots.ollama + "/v1/models"));
    tasks.push_back(probe_into(slot(sh.kobold), o.roots.koboldcpp + "/v1/models"));
    tasks.push_back(json_into(slot(sh.version), o.roots.ollama + "/api/version"));
    tasks.push_back(json_into(slot(sh.ps), o.roots.ollama + "/api/ps"));
    for (std::size_t i = 0; i < kept.size(); ++i)
        tasks.push_back(probe_into(slot(sh.probes[i]), strip_trailing_slashes(kept[i])));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): e outlives the runtime's tasks
    tasks.push_back([](core::HttpEngine& e, std::shared_ptr<std::optional<std::vector<LocalModel>>> out, std::string url,
                       std::chrono::milliseconds t) -> core::Task<void> {
        auto op = get_listing_quiet(e, std::move(url), t, &ollama_tags_read);
        *out = co_await std::move(op);
    }(engine, slot(sh.tags), o.roots.ollama + "/api/tags", t));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): e outlives the runtime's tasks
    tasks.push_back([](core::HttpEngine& e, std::shared_ptr<std::optional<LmStudioListing>> out, std::string root,
                       std::chrono::milliseconds t) -> core::Task<void> {
        auto first = get_listing_quiet(e, root + "/api/v1/models", t, &lmstudio_listing_read);
        *out = co_await std::move(first);
        if (*out && (*out)->has_models) co_return;
        auto second = get_listing_quiet(e, root + "/api/v0/models", t, &lmstudio_listing_read);
        *out = co_await std::move(second);
    }(engine, slot(sh.lm_listing), o.roots.lmstudio, t));

    auto all = gather(std::move(tasks));
    co_await std::move(all);

    auto& [scan_found, lm_running, ollama_v1, kobold, version, ps, tags, lm_listing, probes] = sh;
    LocalModels r;
    if (lm_listing) r.lmstudio_models = std::move(lm_listing->models);
    if (tags) {
        r.ollama_models = std::move(*tags);
        if (ps) ollama_mark_loaded(r.ollama_models, *ps);
    }
    const InstalledScan scan = scan_found.value_or(InstalledScan{});

    r.lmstudio.running = lm_running == ProbeOutcome::Ok;
    r.lmstudio.installed = scan.lmstudio || r.lmstudio.running;
    if (version && version->is_object())
        if (auto it = version->find("version"); it != version->end() && it->is_string())
            r.ollama_version = it->get<std::string>();
    r.ollama.running = r.ollama_version.has_value() || ollama_v1 == ProbeOutcome::Ok;
    r.ollama.installed = scan.ollama || r.ollama.running;
    r.koboldcpp.running = kobold == ProbeOutcome::Ok;
    r.koboldcpp.installed = scan.koboldcpp || r.koboldcpp.running;
    if (ps) r.ollama_context = ollama_loaded_context(*ps);
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (probes[i] == ProbeOutcome::None) r.silent.push_back(kept[i]);
    r.lmstudio_cli = scan.lms;
    co_return r;
}

}  // namespace ovik::models
