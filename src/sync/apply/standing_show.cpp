#include "sync/apply/standing_show.hpp"

#include <algorithm>

#include "sync/ledger/kinds.hpp"

namespace ovik::sync {
namespace {

// The versions that answer: not standing quietly beside another, nor repeating the content of
// an earlier answer. In the version order, as they stand. Where each stands quietly beside
// another (versions of one content made apart can), every version answers: one always does.
std::vector<const Version*> answers_of(const std::vector<Version>& standing) {
    std::vector<char> quiet(standing.size(), 0);
    for (std::size_t i = 0; i < standing.size(); ++i)
        for (std::size_t j = 0; j < standing.size() && !quiet[i]; ++j) {
            if (j == i) continue;
            // A deletion does not quiet a version that brings the item back.
            const bool brings_back = !standing[i].entry.deleted && standing[j].entry.deleted;
            quiet[i] = !brings_back && version_unchanged_beside(standing[i].entry, standing[j].entry);
        }
    if (std::all_of(quiet.begin(), quiet.end(), [](char q) { return q != 0; })) std::fill(quiet.begin(), quiet.end(), 0);
    std::vector<const Version*> out;
    for (std::size_t i = 0; i < standing.size(); ++i) {
        if (quiet[i]) continue;
        const auto& hash = standing[i].entry.hash;
        if (std::none_of(out.begin(), out.end(), [&](const Version* v) { return v->entry.hash == hash; }))
            out.push_back(&standing[i]);
    }
    return out;
}

}  // namespace

Shown standing_show(const std::vector<Version>& standing, const BaseLookup& base, const std::string& here) {
    Shown out;
    if (standing.empty()) return out;
    const auto answers = answers_of(standing);
    std::vector<const Version*> live, dead;
    for (const Version* v : answers) (v->entry.deleted ? dead : live).push_back(v);
    if (live.empty()) {
        out.row = (answers.empty() ? &standing.front() : answers.front())->entry;
        out.body = nullptr;
        return out;
    }
    const bool chat = chat_like_kind(live.front()->entry.kind);
    Version shown = *live.front();
    for (std::size_t i = 1; i < live.size(); ++i) {
        const Version& v = *live[i];
        const bool mine = v.entry.device == here;
        if (!chat) {
            out.conflicts.push_back(conflict_record("edit", shown.entry, v.entry, v.body, mine));
            continue;
        }
        ChatJoin join = chat_join(shown, v, base);
        if (join.branch) {
            auto c = conflict_record("fork", shown.entry, v.entry, v.body, mine);
            c.branch = join.branch->first.id;
            out.conflicts.push_back(std::move(c));
            out.branches.push_back(std::move(*join.branch));
            continue;
        }
        if (join.base) out.bases.push_back(*join.base);
        if (join.field_conflict) out.conflicts.push_back(conflict_record("edit", shown.entry, v.entry, v.body, mine));
        shown = Version{std::move(join.row), std::move(join.body)};
    }
    for (const Version* d : dead)
        out.conflicts.push_back(conflict_record("deleted", shown.entry, d->entry, nullptr, d->entry.device == here));
    out.row = std::move(shown.entry);
    out.body = std::move(shown.body);
    return out;
}

}  // namespace ovik::sync
