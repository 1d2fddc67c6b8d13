/*
 * Finds out whose key the site's recovery copy holds and, when it is this vault's, sends the
 * delete. Two records keep the result: a setting inside the vault with the settled case, and a
 * marker file in the data directory listing vault ids. The marker is written before a delete
 * request and the setting after a confirmed answer, so an interrupted delete is known as a retry
 * the next time. The recovery commands consult both records through recovery_blob_case before they
 * contact the site.
 */
#include "account/ovik_delete.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "core/atomic_write.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_fetch.hpp"
#include "core/json_strict.hpp"
#include "core/percent_encode.hpp"
#include "core/utf8.hpp"
#include "storage/settings_store.hpp"
#include "vault/account_file.hpp"
#include "vault/recovery_wrap.hpp"

namespace ovik::account {
namespace {

using Json = nlohmann::json;
constexpr const char* kMarker = "ovik-migrating.json";
constexpr const char* kCleared = "sync_ovik_cleared";

// Reading, extending and writing the marker are one step: two ids added at once both stay.
std::mutex& marker_mutex() {
    // A local static is created on first use and its initialisation is thread-safe, so the lock
    // does not depend on start-up order.
    static std::mutex m;
    return m;
}

// The word is filled for the kind Word alone, and becomes both the stored case and the reply's
// owner. The status is what the reply shows for Unverifiable and Unknown; 0 there means that no
// single HTTP status explains the result.
struct Owner {
    enum Kind { Ours, Word, Unverifiable, Unknown } kind;
    std::string word;
    unsigned status = 0;
};

nlohmann::ordered_json reply(unsigned status, std::optional<std::uint64_t> deleted, bool marked, const std::string& owner) {
    nlohmann::ordered_json j;
    j["status"] = status;
    // null says that the site gave no usable count, which is different from a count of 0.
    j["deleted"] = deleted ? nlohmann::ordered_json(*deleted) : nlohmann::ordered_json(nullptr);
    j["marked"] = marked;
    j["owner"] = owner;
    return j;
}

// The arguments are taken by value because the coroutine uses them across a suspension. Only a
// missing answer throws; an error status comes back to the caller, which gives 404 and 410
// meanings of their own.
core::Task<core::FetchOutcome> site_recovery_get(SiteCtx c, std::string route, std::string token, std::string vault_id) {
    core::FetchRequest r;
    r.url = c.site.api_base + route + "?vaultId=" + core::url_percent_encode(vault_id);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto fetch = core::http_fetch(c.http, std::move(r), std::chrono::seconds(25));
    core::FetchOutcome out = co_await std::move(fetch);
    if (!out.answered) throw Error(out.error_chain);
    co_return out;
}

// A body that broke off is read as empty text and so yields no object. Callers therefore test
// is_object() before they look for a field.
Json body_json(const core::FetchOutcome& out) {
    return core::json_read_strict_or_discarded(out.body_error ? std::string() : core::utf8_lossy(out.body));
}

// Compares the salt and wrapped key of the local account file with those in the copy. Equal values
// prove ownership without fetching the secret; a missing file or field just answers false and
// leads to the slower check.
bool account_wrap_matches(const std::optional<std::string>& account_path, const std::string& blob) {
    if (!account_path) return false;
    auto file = vault::account_file_read(*account_path);
    auto parsed = vault::recovery_blob_decode(blob);
    return file && parsed && file->ovik_salt_b64 && file->ovik_wrapped_dek_b64 && *file->ovik_salt_b64 == parsed->salt_b64 &&
           *file->ovik_wrapped_dek_b64 == parsed->wrapped_dek_b64;
}

// Asks for the copy first and settles what its status alone can settle. Then it compares the copy
// with the local account file, and only if that fails does it fetch the secret and try it on the
// copy.
core::Task<Owner> copy_owner_check(RecoveryCtx c, std::string token, std::string vault_id,
                                   std::optional<std::string> account_path) {
    auto get_blob = site_recovery_get(c.site, "/auth/recovery-blob", token, vault_id);
    core::FetchOutcome b = co_await std::move(get_blob);
    const Json doc = body_json(b);
    std::string blob;
    if (b.status == 200) {
        const Json* m = doc.is_object() && doc.contains("blob") ? &doc["blob"] : nullptr;
        // A 200 without a string in "blob" proves nothing, whereas an empty string is a definite
        // "none".
        if (!m || !m->is_string()) co_return Owner{Owner::Unknown, "", 200};
        blob = m->get<std::string>();
        if (blob.empty()) co_return Owner{Owner::Word, "none", 0};
    } else if (b.status == 404) {
        // A 404 counts as "none" only when the body says exists is false. Another 404 may just
        // mean that the route was not found, so it stays unverifiable.
        if (doc.is_object() && doc.contains("exists") && doc["exists"] == false) co_return Owner{Owner::Word, "none", 0};
        co_return Owner{Owner::Unverifiable, "", 404};
    } else if (b.status == 410) {
        co_return Owner{Owner::Word, "gone", 0};
    } else {
        co_return Owner{Owner::Unknown, "", static_cast<unsigned>(b.status)};
    }
    if (account_wrap_matches(account_path, blob)) co_return Owner{Owner::Ours, "", 0};
    auto get_secret = site_recovery_get(c.site, "/auth/recovery-secret", token, vault_id);
    core::FetchOutcome s = co_await std::move(get_secret);
    const Json sdoc = body_json(s);
    if (s.status == 200 && sdoc.is_object() && sdoc.contains("secret") && sdoc["secret"].is_string() &&
        !sdoc["secret"].get<std::string>().empty()) {
        const std::string secret = sdoc["secret"].get<std::string>();
        int verdict;
        try {
            // 1 means this vault's key, 0 another vault's, and other values leave the owner
            // unverifiable. The lambda may refer to locals because the coroutine frame stays alive
            // while it waits.
            verdict = co_await c.site.rt.run_blocking([&] { return vault::recovery_blob_owner(c.vault, blob, secret); });
        } catch (const std::exception&) {
            co_return Owner{Owner::Unknown, "", 0};
        }
        if (verdict == 1) co_return Owner{Owner::Ours, "", 0};
        if (verdict == 0) co_return Owner{Owner::Word, "other_vault", 0};
        co_return Owner{Owner::Unverifiable, "", 0};
    }
    if (s.status == 410) co_return Owner{Owner::Word, "gone", 0};
    co_return Owner{Owner::Unknown, "", static_cast<unsigned>(s.status)};
}

// Records the settled case; true when the setting was written.
core::Task<bool> mark_cleared(RecoveryCtx c, std::string word) {
    // A failed write becomes false instead of an error, so the caller can still send its reply,
    // with "marked" false.
    try {
        co_await c.site.rt.run_blocking([&] { recovery_blob_cleared(c.vault, c.db, word, core::now_millis()); });
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

std::vector<std::string> migrating_marker_read(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / kMarker, std::ios::binary);
    if (!in) {
        // A file that will not open counts as empty only if it surely does not exist. If it
        // exists, or that cannot be determined, the read fails, so a listed vault is not taken for
        // an unlisted one.
        std::error_code ec;
        if (!std::filesystem::exists(data_dir / kMarker, ec) && !ec) return {};
        throw Error(os_error_text(errno));
    }
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const Json doc = core::json_read_strict_or_discarded(text, core::JsonRepeats::LaterWins);
    if (!doc.is_array()) throw Error("ovik-migrating.json is damaged");
    std::vector<std::string> ids;
    for (const auto& id : doc) {
        // One entry of the wrong type rejects the whole list, since skipping it could lose an id.
        if (!id.is_string()) throw Error("ovik-migrating.json is damaged");
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

bool recovery_blob_local_check(const std::filesystem::path& data_dir, const std::string& vault_id) {
    try {
        for (const auto& id : migrating_marker_read(data_dir))
            if (id == vault_id) return true;
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

bool recovery_blob_migrating(const std::filesystem::path& data_dir, const std::string& vault_id) {
    std::lock_guard lock(marker_mutex());
    auto ids = migrating_marker_read(data_dir);
    for (const auto& id : ids)
        if (id == vault_id) return true;
    ids.push_back(vault_id);
    std::error_code ec;
    // The data directory may not exist yet; an existing one is no error here.
    std::filesystem::create_directories(data_dir, ec);
    if (ec) throw Error(os_error_text(ec));
    core::write_atomic((data_dir / kMarker).string(), Json(ids).dump());
    return false;
}

void recovery_blob_case(const std::filesystem::path& data_dir, vault::Vault& vault, db::Db& db, const std::string& vault_id) {
    std::optional<std::string> value;
    try {
        value = storage::settings_read(db, vault, kCleared);
    } catch (const std::exception&) {
        // An unreadable setting counts as unset.
    }
    // No value leaves the decision to the marker, and so does the case "kept_by_user". Other
    // cases, and text that does not parse to an object, mean that the copy is gone.
    if (value) {
        const Json doc = core::json_read_strict_or_discarded(*value, core::JsonRepeats::LaterWins);
        const bool kept = doc.is_object() && doc.contains("case") && doc["case"] == "kept_by_user";
        if (!kept) throw Error("ovik_copy_gone");
    }
    if (recovery_blob_local_check(data_dir, vault_id)) throw Error("ovik_copy_gone");
}

void recovery_blob_cleared(vault::Vault& vault, db::Db& db, const std::string& case_word, std::uint64_t now_ms) {
    nlohmann::ordered_json j;
    // Integer division drops the milliseconds: 12345 is stored as 12000.
    j["at"] = now_ms / 1000 * 1000;
    j["case"] = case_word;
    storage::settings_write(db, vault, kCleared, j.dump());
}

// A check reports the owner and sends no DELETE; a keep request leaves the copy in place;
// otherwise a copy that is ours is deleted. A vault already in the marker skips the owner check,
// because an earlier delete may have removed the copy that the check would need.
core::Task<nlohmann::ordered_json> ovik_delete_recovery_blob(RecoveryCtx c, std::string base_url, std::string token,
                                                             std::string vault_id, std::optional<std::string> account_path,
                                                             std::optional<bool> keep_copy, std::optional<bool> check_only) {
    if (core::trim_unicode_space(core::utf8_lossy(vault_id)).empty()) throw Error("no vault id");
    const std::string url = ovik_api_base_check(c.site.site, base_url, "/auth/recovery-blob");
    const bool keep = keep_copy.value_or(false);
    const bool check = check_only.value_or(false);
    const bool listed = recovery_blob_local_check(c.data_dir, vault_id);
    auto mark = [&c](std::string word) { return mark_cleared(c, std::move(word)); };
    // A listed vault is answered without asking the site, hence status 0.
    if (check && listed) co_return reply(0, std::nullopt, false, "retry");
    if (!check && listed && keep) throw Error("A delete of this copy was already sent.");
    if (!listed) {
        auto owner_task = copy_owner_check(c, token, vault_id, account_path);
        Owner owner = co_await std::move(owner_task);
        // check_only wins when both flags are set.
        const bool keep_here = !check && keep;
        switch (owner.kind) {
            case Owner::Ours:
                if (check) co_return reply(200, std::nullopt, false, "ours");
                if (keep_here) co_return reply(200, std::nullopt, false, "ours");
                // The one case that leaves the switch and goes on to the delete.
                break;
            case Owner::Word: {
                auto m = mark(owner.word);
                const bool marked = co_await std::move(m);
                // The marker follows only a setting that was written. If the marker then fails,
                // the reply still says marked, because the setting alone makes recovery_blob_case
                // refuse.
                if (marked) {
                    try {
                        co_await c.site.rt.run_blocking([&] { recovery_blob_migrating(c.data_dir, vault_id); });
                    } catch (const std::exception& caught) {
                        std::cerr << "[account] the recovery blob could not be marked as migrating: " << caught.what() << "\n";
                    }
                }
                co_return reply(200, std::nullopt, marked, owner.word);
            }
            case Owner::Unverifiable: {
                if (!keep_here) co_return reply(owner.status, std::nullopt, false, "unverifiable");
                // Writes the setting but no marker entry, so recovery_blob_case keeps letting the
                // recovery commands use this copy.
                auto m = mark("kept_by_user");
                const bool marked = co_await std::move(m);
                co_return reply(200, std::nullopt, marked, "kept_by_user");
            }
            case Owner::Unknown:
                co_return reply(owner.status, std::nullopt, false, "unknown");
        }
    }
    // The delete: the vault is in the marker before the request leaves.
    const bool already = co_await c.site.rt.run_blocking([&] { return recovery_blob_migrating(c.data_dir, vault_id); });
    core::FetchRequest r;
    r.method = "DELETE";
    r.url = url + "?vaultId=" + core::url_percent_encode(vault_id);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto fetch = core::http_fetch(c.site.http, std::move(r), std::chrono::seconds(25));
    core::FetchOutcome out = co_await std::move(fetch);
    if (!out.answered) throw Error(out.error_chain);
    const Json doc = body_json(out);
    std::optional<std::uint64_t> deleted;
    if (doc.is_object() && doc.contains("deleted") && doc["deleted"].is_number_unsigned()) deleted = doc["deleted"].get<std::uint64_t>();
    // A count of 1 confirms the delete. A count of 0 does so only on a retry, where an earlier
    // request may have removed the copy; on a first attempt 0 stays unconfirmed and the setting is
    // not written.
    const bool confirmed = out.status >= 200 && out.status <= 299 && deleted && (*deleted == 1 || (*deleted == 0 && already));
    bool marked = false;
    if (confirmed) {
        auto m = mark("deleted");
        marked = co_await std::move(m);
    }
    // A refused delete is returned with its HTTP status and marked false, not thrown. The id stays
    // in the marker.
    co_return reply(static_cast<unsigned>(out.status), deleted, marked, already ? "retry" : "ours");
}

}  // namespace ovik::account
