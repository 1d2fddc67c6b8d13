/*
 * Read-only views of the library for phones: cards, folders, a card's chats and the recent chats.
 * Each route checks its query first, then runs its storage reads on the blocking pool and builds
 * the JSON there. The query helpers are shared with the guards, so a guard and its route refuse
 * the same input with the same text. Hidden folders are worked out afresh from the folder list in
 * each request that needs them.
 */
#include "remote/views/library_views.hpp"

#include <algorithm>
#include <set>

#include "core/form_decode.hpp"
#include "core/unicode_text.hpp"
#include "media/folder_tree.hpp"
#include "remote/serving/sessions.hpp"
#include "storage/card_names.hpp"
#include "storage/cards_list.hpp"
#include "storage/vode_list.hpp"

namespace ovik::remote {

namespace {

using storage::CardMeta;

std::optional<std::uint64_t> unsigned_of(const std::string& s) {
    // Digits are checked first because stoull would also take leading spaces and a sign. Twenty
    // digits can still be too large: 18446744073709551615 is read, 18446744073709551616 makes
    // stoull throw and gives nothing.
    if (s.empty() || s.size() > 20 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    try {
        return std::stoull(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing folder or last chat time is written as null rather than left out, and an empty image
// name counts as no image.
OJson library_card(const CardMeta& c) {
    return OJson{{"id", c.id},
                 {"name", storage::shown_name(c.name, c.char_name)},
                 {"tags", c.tags},
                 {"folder_id", c.folder_id ? OJson(*c.folder_id) : OJson(nullptr)},
                 {"vode_count", c.vode_count},
                 {"last_vode_at", c.last_vode_at ? OJson(*c.last_vode_at) : OJson(nullptr)},
                 {"favorite", c.favorite},
                 {"has_image", c.image.has_value() && !c.image->empty()}};
}

HttpReply ojson_reply(const OJson& j) { return json_text_response(j.dump()); }

HttpReply failure_reply(const std::exception& e) { return json_store_reply(500, nlohmann::json{{"error", e.what()}}); }

// Folders at and below the hidden ones.
std::set<std::string> hidden_set(const std::vector<media::Folder>& folders) {
    std::set<std::string> out;
    std::vector<std::string> stack;
    for (const auto& f : folders)
        if (f.hidden) stack.push_back(f.id);
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        // A folder already in the set is not expanded again, which ends the walk even if parents
        // form a loop or a hidden folder lies below another.
        if (!out.insert(id).second) continue;
        for (const auto& f : folders)
            if (f.parent_id == id) stack.push_back(f.id);
    }
    return out;
}

// Collects the folders at any depth under root, without root itself. A folder is pushed only when
// first inserted, so a loop of parents ends here too.
std::set<std::string> below(const std::vector<media::Folder>& folders, const std::string& root) {
    std::set<std::string> out;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        for (const auto& f : folders)
            if (f.parent_id == id && f.id != root && out.insert(f.id).second) stack.push_back(f.id);
    }
    return out;
}

// A failed folder read counts as having no folders, so it does not fail the whole view.
// folders_route calls folder_list directly and does report the failure.
std::vector<media::Folder> folders_or_none(db::Db& db) {
    try {
        return media::folder_list(db, std::string("card"));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// Gives the known fields, or the text of a refusal. With limit and tag known, "limit=5&&x=1&tag"
// gives limit "5" and tag "": the empty piece and the unknown x are skipped, and a key without "="
// has an empty value.
std::variant<std::map<std::string, std::string>, std::string> query_decode(const std::string& query,
                                                                           const std::vector<std::string>& known) {
    std::map<std::string, std::string> out;
    std::string_view rest(query);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // The last piece must be handled apart: npos + 1 is 0 and would start the same text over
        // without end.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Decoded after the split, so an encoded "&" or "=" stays part of its key or value.
        std::string key = core::form_decode(pair.substr(0, eq));
        std::string value = core::form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // Unknown keys are dropped before the duplicate check, so repeating one is no error. Known
        // keys are compared decoded, so "tag" and "%74ag" clash.
        if (std::find(known.begin(), known.end(), key) == known.end()) continue;
        if (out.contains(key)) return "Failed to deserialize query string: duplicate field `" + key + "`";
        out[key] = std::move(value);
    }
    return out;
}

std::variant<std::map<std::string, std::string>, HttpReply> query_fields(const HttpRequest& req, const std::vector<std::string>& known,
                                                                         const char* required) {
    auto decoded = query_decode(req.query, known);
    if (auto* why = std::get_if<std::string>(&decoded)) return plain_reply(400, *why);
    auto& q = std::get<0>(decoded);
    // Only presence is asked for: "id=" passes with an empty value. A null required means that no
    // field is needed.
    if (required != nullptr && !q.contains(required))
        return plain_reply(400, std::string("Failed to deserialize query string: missing field `") + required + "`");
    return std::move(q);
}

core::HttpGuard query_input(std::vector<std::string> known, const char* required) {
    // The guard owns the list of names but keeps required as a bare pointer, so the caller must
    // pass text that outlives the guard, such as a literal.
    return [known = std::move(known), required](const HttpRequest& req) { return refusal_of(query_fields(req, known, required)); };
}

namespace {

struct LibraryQuery {
    // Unset means the key was not in the query, which differs from an empty value: without a
    // folder the whole library is listed.
    std::optional<std::string> folder, query, tag;
    std::uint64_t limit = 60, offset = 0;
};

std::variant<LibraryQuery, HttpReply> library_query(const HttpRequest& req) {
    auto decoded = query_fields(req, {"query", "folder", "tag", "limit", "offset"});
    if (auto* refused = std::get_if<HttpReply>(&decoded)) return std::move(*refused);
    auto& q = std::get<0>(decoded);
    const auto opt = [&q](const char* k) -> std::optional<std::string> {
        auto it = q.find(k);
        return it == q.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Filled by position, so the order must follow the members' declaration; limit and offset keep
    // their defaults of 60 and 0.
    LibraryQuery out{opt("folder"), opt("query"), opt("tag")};
    for (auto [key, target] : {std::pair{"limit", &out.limit}, std::pair{"offset", &out.offset}})
        if (auto v = opt(key)) {
            auto n = unsigned_of(*v);
            if (!n) return plain_reply(400, std::string("Failed to deserialize query string: invalid digit found in `") + key + "`");
            *target = *n;
        }
    // An out-of-range limit is pulled in rather than refused: 0 becomes 1 and 500 becomes 200. The
    // offset has no upper bound.
    out.limit = std::clamp<std::uint64_t>(out.limit, 1, 200);
    return out;
}

}  // namespace

std::optional<HttpReply> library_input(const HttpRequest& req) { return refusal_of(library_query(req)); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> library_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared>, HttpRequest req) {
    auto read = library_query(req);
    if (auto* refused = std::get_if<HttpReply>(&read)) co_return std::move(*refused);
    const LibraryQuery& lq = std::get<LibraryQuery>(read);
    const auto folder = lq.folder, query = lq.query, tag = lq.tag;
    const std::uint64_t limit = lq.limit, offset = lq.offset;
    if (db == nullptr) co_return json_store_reply(500, nlohmann::json{{"error", "db not initialized"}});

    // Strings are captured by value, so the job on the pool owns what it reads.
    auto work = rt.run_blocking([db, folder, query, tag, limit, offset]() -> HttpReply {
        std::vector<CardMeta> cards;
        try {
            // The one read here whose failure becomes a 500; the folder and nested reads below
            // fall back to empty lists.
            cards = storage::card_list(*db, folder, query, std::nullopt);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
        const auto folders = folders_or_none(*db);
        std::vector<CardMeta> nested;
        // Hidden folders are filtered only when no folder is named. Cards without a folder stay.
        if (!folder) {
            const auto hidden = hidden_set(folders);
            std::erase_if(cards, [&hidden](const CardMeta& c) { return c.folder_id && hidden.contains(*c.folder_id); });
        } else if (auto f = std::find_if(folders.begin(), folders.end(), [&](const media::Folder& x) { return x.id == *folder; });
                   f != folders.end() && f->show_nested) {
            // For a folder that shows nested ones, cards in its subfolders go into a list of their
            // own, found by reading all cards that match the search text.
            const auto under = below(folders, f->id);
            std::vector<CardMeta> all;
            try {
                all = storage::card_list(*db, std::nullopt, query, std::nullopt);
            } catch (const std::exception&) {
                // The view shows what could be read.
            }
            for (auto& c : all)
                if (c.folder_id && under.contains(*c.folder_id)) nested.push_back(std::move(c));
            // Leaves only cards directly in the folder, so none appears in both lists.
            std::erase_if(cards, [&](const CardMeta& c) { return c.folder_id != f->id; });
        }
        std::vector<std::string> tags;
        std::set<std::string> seen;
        // Tags are gathered before the tag filter, so choosing one tag does not empty the list of
        // the others.
        for (const auto* list : {&cards, &nested})
            for (const auto& c : *list)
                for (const auto& t : c.tags)
                    if (seen.insert(t).second) tags.push_back(t);
        // Sorted without regard to case, while the set above is case-sensitive: "Elf" and "elf"
        // both stay, in the order first seen.
        std::stable_sort(tags.begin(), tags.end(), [](const std::string& a, const std::string& b) {
            return core::unicode_lower(a) < core::unicode_lower(b);
        });
        // An empty tag means no filter; otherwise the tag must match exactly, case included.
        if (tag && !tag->empty()) {
            const auto lacks = [&](const CardMeta& c) { return std::find(c.tags.begin(), c.tags.end(), *tag) == c.tags.end(); };
            std::erase_if(cards, lacks);
            std::erase_if(nested, lacks);
        }
        OJson page = OJson::array(), nested_json = OJson::array();
        // With 130 cards, limit 60 and offset 120, this sends the last 10. An offset past the end
        // sends an empty page.
        for (std::size_t i = offset; i < cards.size() && page.size() < limit; ++i) page.push_back(library_card(cards[i]));
        for (const auto& c : nested) nested_json.push_back(library_card(c));
        // The total counts the filtered cards before paging, so a phone can tell whether more
        // remain. Nested cards are neither paged nor counted in it.
        return ojson_reply(OJson{{"total", cards.size()}, {"cards", std::move(page)}, {"nested", std::move(nested_json)}, {"tags", tags}});
    });
    co_return co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> folders_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared>, HttpRequest) {
    if (db == nullptr) co_return json_store_reply(500, nlohmann::json{{"error", "db not initialized"}});
    // Failures are caught inside the job, so they come back as a 500 reply and not as an exception
    // from the await.
    auto work = rt.run_blocking([db]() -> HttpReply {
        try {
            return ojson_reply(OJson(media::folder_list(*db, std::string("card"))));
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    co_return co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> chats_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared>, HttpRequest req) {
    auto decoded = query_fields(req, {"card"}, "card");
    if (auto* refused = std::get_if<HttpReply>(&decoded)) co_return std::move(*refused);
    auto& q = std::get<0>(decoded);
    if (db == nullptr) co_return json_store_reply(500, nlohmann::json{{"error", "db not initialized"}});
    // Present for certain, since query_fields refused a query without it; the value is copied into
    // the job.
    auto work = rt.run_blocking([db, card = q["card"]]() -> HttpReply {
        try {
            return ojson_reply(OJson(storage::vode_list(*db, card)));
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    co_return co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> recent_route(core::Runtime& rt, db::Db* db, std::shared_ptr<RemoteShared>, HttpRequest) {
    // Without a database this view is an empty list, where the other routes answer with an error.
    if (db == nullptr) co_return ojson_reply(OJson::array());
    auto work = rt.run_blocking([db]() -> HttpReply {
        std::vector<storage::VodeMeta> chats;
        std::vector<CardMeta> cards;
        try {
            // Thirty is the most that can be shown: chats of hidden or missing cards are dropped
            // afterwards and not replaced.
            chats = storage::vode_list_recent(*db, 30);
        } catch (const std::exception&) {
            // The view shows what could be read.
        }
        try {
            cards = storage::card_list(*db, std::nullopt, std::nullopt, std::nullopt);
        } catch (const std::exception&) {
            // The view shows what could be read.
        }
        const auto hidden = hidden_set(folders_or_none(*db));
        // Points into cards, which must not be changed or moved while the index is in use. If the
        // card read failed the index is empty, and so is the reply.
        std::map<std::string, const CardMeta*> index;
        for (const auto& c : cards)
            if (!(c.folder_id && hidden.contains(*c.folder_id))) index[c.id] = &c;
        OJson out = OJson::array();
        // Keeps the order in which storage returned the chats.
        for (const auto& v : chats) {
            auto it = index.find(v.card_id);
            if (it == index.end()) continue;
            const CardMeta& c = *it->second;
            out.push_back(OJson{{"vode_id", v.id},
                                {"card_id", v.card_id},
                                {"title", v.title},
                                {"updated_at", v.updated_at},
                                {"card_name", storage::shown_name(c.name, c.char_name)},
                                {"has_image", c.image.has_value() && !c.image->empty()}});
        }
        return ojson_reply(out);
    });
    co_return co_await std::move(work);
}

}  // namespace ovik::remote
