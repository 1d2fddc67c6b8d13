#include "models/local_apps/ollama_pull.hpp"

#include "core/app_version.hpp"
#include "core/error.hpp"
#include "core/json_check.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/local_apps/local_model_load.hpp"

namespace ovik::models {

PullTable::Entry PullTable::add(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[id];
    slot.second.request_stop();  // the pull this one replaces (a fresh slot fires nothing anyone holds)
    slot = {++next_, std::stop_source{}};
    return {slot.first, slot.second.get_token()};
}

void PullTable::remove(const std::string& id, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.first == serial) entries_.erase(it);
}

void PullTable::cancel(const std::string& id) {
    std::stop_source fired;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        fired = std::move(it->second.second);
        entries_.erase(it);
    }
    // Fired outside the lock: the exchange's abort runs inline here.
    fired.request_stop();
}

std::size_t PullTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace {

// True when `raw` (a member's text as json_check_strict found it) is the JSON string `text`.
bool is_string(std::string_view raw, std::string_view text) {
    if (raw.size() == text.size() + 2 && raw.front() == '"' && raw.substr(1, text.size()) == text) return true;
    std::string value;
    return raw.find('\\') != std::string_view::npos && core::json_string_value(raw, value) && value == text;
}

}  // namespace

namespace {

// One line's check: the line, as a view into its read buffer, and what the pull reads from it.
struct CheckedLine {
    std::string_view text;
    std::optional<std::string> error;
    bool success = false;
};

// Calls `take` with each line of `data` up to its last newline that the strict reader would
// take, in order, until `take` returns false; returns the length of that complete part (0
// when `data` holds no newline).
template <class Take>
std::size_t each_complete_line(std::string_view data, Take&& take) {
    static constexpr std::string_view kNames[] = {"error", "status"};
    const auto last = data.rfind('\n');
    if (last == std::string_view::npos) return 0;
    const std::string_view cut = data.substr(0, last);
    std::string_view found[2];
    std::size_t start = 0;
    while (start <= cut.size()) {
        const auto nl = cut.find('\n', start);
        const auto piece = cut.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (core::json_check_strict(piece, kNames, found)) {
            CheckedLine line{piece, std::nullopt, is_string(found[1], "success")};
            if (std::string error; core::json_string_value(found[0], error)) line.error = std::move(error);
            if (!take(line)) break;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return last + 1;
}

}  // namespace

std::vector<PullLine> take_complete_lines(std::string& buffer) {
    std::vector<PullLine> out;
    const auto taken = each_complete_line(buffer, [&](CheckedLine& line) {
        out.push_back({std::string(line.text), std::move(line.error), line.success});
        return true;
    });
    buffer.erase(0, taken);
    return out;
}

namespace {

enum class Handled { More, Finished };

// Relays the complete lines of `data` in order, each as the text Ollama sent, straight from
// the read buffer, up to an error or the success line; then throws Ollama's error text.
// `taken` is the length of the complete part; `lines` is room for the lines' views.
Handled relay(std::string_view data, const ipc::Channel& channel, std::size_t& taken, std::vector<std::string_view>& lines) {
    bool finished = false;
    std::optional<std::string> error;
    lines.clear();
    taken = each_complete_line(data, [&](CheckedLine& line) {
        if (line.error) {
            error = std::move(line.error);
            return false;
        }
        lines.push_back(line.text);
        finished = line.success;
        return !finished;
    });
    channel.send_each(lines);  // a page that has gone is ignored
    if (error) throw Error(*error);
    return finished ? Handled::Finished : Handled::More;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<bool> ollama_pull_stream(core::HttpEngine& engine, std::string model, ipc::Channel channel,
                                    std::stop_token abort, PullOptions o) {
    using Step = core::HttpExchange::Step;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = model;
    body["stream"] = true;
    core::HttpSpec spec;
    spec.method = "POST";
    spec.url = o.root + "/api/pull";
    spec.headers = {{"content-type", "application/json"}};
    spec.body = body.dump();
    spec.user_agent = "qel-vode/" + core::app_version();
    spec.no_proxy = true;
    spec.connect_timeout = o.connect_timeout;
    // A download streams tens of thousands of short lines: bigger reads take them in fewer
    // calls and hand-overs.
    spec.buffer_size = 64L * 1024;
    core::HttpExchange x(engine, std::move(spec), abort);

    const Step head = co_await x.head();
    if (head == Step::Aborted) co_return false;
    if (head != Step::Ready) throw Error("unreachable");
    std::string buffer, piece;
    std::vector<std::string_view> lines;
    if (x.status() < 200 || x.status() > 299) {
        std::string text;
        bool whole = true;
        for (;;) {
            const Step s = co_await x.next_piece(piece);
            if (s == Step::Aborted) co_return false;
            if (s == Step::End) break;
            if (s != Step::Piece || piece.size() > kPullLineCap - text.size()) {
                whole = false;
                break;
            }
            text += piece;
        }
        if (whole) {
            const auto j = core::json_read_strict_or_discarded(text);
            if (j.is_object())
                if (auto e = j.find("error"); e != j.end() && e->is_string()) throw Error(e->get<std::string>());
        }
        throw Error("HTTP " + std::to_string(x.status()));
    }
    for (;;) {
        const Step s = co_await x.next_piece(piece);
        if (s == Step::Aborted) co_return false;
        if (s == Step::End) break;
        if (s != Step::Piece) throw Error("unreachable");
        std::size_t taken = 0;
        std::string_view rest = piece;
        if (!buffer.empty()) {
            // Only the line begun in the last piece is put together; the piece itself is not
            // copied (a read nearly always ends inside a line).
            const auto nl = rest.find('\n');
            const std::size_t head = nl == std::string_view::npos ? rest.size() : nl + 1;
            buffer.append(rest.substr(0, head));
            rest.remove_prefix(head);
            if (nl != std::string_view::npos) {
                if (relay(buffer, channel, taken, lines) == Handled::Finished) co_return true;
                buffer.erase(0, taken);
            }
        }
        if (buffer.empty()) {
            // The piece's lines are relayed from the piece itself, and only its unfinished
            // tail is kept.
            if (relay(rest, channel, taken, lines) == Handled::Finished) co_return true;
            buffer.assign(rest.substr(taken));
        }
        if (buffer.size() > kPullLineCap) throw Error("Ollama sent an over-long progress line");
    }
    buffer += '\n';
    std::size_t taken = 0;
    if (relay(buffer, channel, taken, lines) == Handled::Finished) co_return true;
    throw Error("Ollama stopped before the download finished");
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine and table (a managed state's) outlive the runtime's tasks
core::Task<bool> ollama_pull(core::HttpEngine& engine, PullTable& table, std::string id, std::string raw_model,
                             ipc::Channel channel, PullOptions options) {
    const std::string model(core::trim_unicode_space(raw_model));
    if (!ollama_model_name_valid(model)) throw Error("invalid model name");
    const PullTable::Entry entry = table.add(id);
    struct Unregister {
        PullTable& t;
        const std::string& id;
        std::uint64_t serial;
        ~Unregister() { t.remove(id, serial); }
    } unregister{table, id, entry.serial};
    auto stream = ollama_pull_stream(engine, model, std::move(channel), entry.token, std::move(options));
    co_return co_await std::move(stream);
}

}  // namespace ovik::models
