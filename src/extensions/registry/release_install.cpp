/*
 * Downloads, verifies and installs a registry release, and looks after the per-extension choices
 * and the update check. ext_reg_prepare verifies a release and parks its raw bytes in the shared
 * Registry under the package's sha256; ext_reg_install_release picks them up by that hash. The
 * second step repeats the signature, freshness, revocation and downgrade checks, because the keys,
 * the list and the installed version may all have changed while the user was deciding. The
 * ext_ovik row is written last, after the package itself has been applied.
 */
#include "extensions/registry/release_install.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/registry/catalogue.hpp"
#include "extensions/registry/registry_steps.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {
namespace {

// Entries of `release` that `installed` lacks, by exact text and in the release's order. Entries
// that were dropped are not reported.
std::vector<std::string> added(const std::vector<std::string>& release, const std::vector<std::string>& installed) {
    std::vector<std::string> out;
    for (const auto& e : release)
        if (std::find(installed.begin(), installed.end(), e) == installed.end()) out.push_back(e);
    return out;
}

}  // namespace

// An equal version passes, so a release can be installed again over itself; with nothing installed
// there is nothing to compare and the check passes.
void reg_downgrade_check(const std::string& version, const std::optional<std::string>& installed) {
    if (installed && version_compare(version, *installed) < 0) fail("reg_downgrade", *installed);
}

core::Task<nlohmann::ordered_json> ext_reg_prepare(RegistryContext ctx, std::string id, std::string version) {
    // Both texts become part of the request path below, so they are checked before any request is
    // made.
    if (!valid_ext_id(id) || !valid_release_version(version)) fail("reg_not_found");
    const std::int64_t now = reg_now(ctx.registry);
    auto read_keys = reg_keys(ctx);
    auto keys = co_await std::move(read_keys);
    try {
        auto op = revocations_fetch(ctx, keys, now);
        co_await std::move(op);
    } catch (const std::exception&) {
        // Offline: the stored list stands, and its freshness is checked next.
    }
    // Asked before the downloads, so a stale list or a withdrawn version ends the command without
    // fetching the package.
    auto gate = on_registry_db(ctx, [&](db::Connection& conn) { reg_freshness(conn, id, version, now); return 0; });
    co_await std::move(gate);
    const std::string prefix = "/ext/" + id + "/" + version;
    auto att_op = reg_get_conditional(ctx.http, ctx.registry, prefix + "/attestation", kAttestationMaxBytes);
    std::string attestation = co_await std::move(att_op);
    auto pkg_op = reg_get_conditional(ctx.http, ctx.registry, prefix + "/package", kPackageMaxBytes);
    std::string package = co_await std::move(pkg_op);
    // The lambda may capture by reference because this coroutine's frame, which owns the strings
    // and keys, stays suspended until the work is done.
    auto verify = ctx.runtime.run_blocking([&] {
        return attestation_verify(core::as_bytes(attestation), core::as_bytes(package), keys);
    });
    VerifiedRelease release = co_await std::move(verify);
    // A release can verify and still be another one than was asked for, so its own id and version
    // are compared with the request.
    if (release.attestation.id != id) fail("reg_mismatch", "id");
    if (release.attestation.version != version) fail("reg_mismatch", "version");
    struct Local {
        std::optional<std::string> installed_version;
        std::optional<Manifest> installed;
    };
    auto local_op = on_registry_db(ctx, [&](db::Connection& conn) {
        Local l;
        // The pin check also yields the installed version, while the row supplies the manifest for
        // the comparison below. The two are kept apart because either can be absent.
        l.installed_version = ext_pin_check(conn, release.package, "ovik");
        if (auto row = ext_row_load(conn, id)) l.installed = row->info.manifest;
        return l;
    });
    const Local local = co_await std::move(local_op);
    reg_downgrade_check(release.attestation.version, local.installed_version);
    const Manifest& m = release.package.manifest;
    nlohmann::ordered_json reply;
    reply["manifest"] = manifest_json(m);
    reply["sha256"] = release.package.sha256;
    reply["fingerprint"] = sha256_hex(release.package.author_key);
    reply["replaces"] = local.installed_version ? nlohmann::ordered_json(*local.installed_version) : nullptr;
    reply["reviewed_at"] = release.attestation.reviewed_at;
    // Empty without an installed manifest: on a first install nothing counts as added, and the
    // full lists are in the manifest of the reply.
    reply["added_permissions"] = local.installed ? added(m.permissions, local.installed->permissions)
                                                 : std::vector<std::string>{};
    reply["added_net"] = local.installed ? added(m.net, local.installed->net) : std::vector<std::string>{};
    // Comes after the last use of the two strings, which are moved away here. The raw bytes are
    // kept so that the install can verify them afresh.
    ctx.registry.prepared_store(release.package.sha256, {std::move(attestation), std::move(package)});
    co_return reply;
}

core::Task<nlohmann::ordered_json> ext_reg_install_release(RegistryContext ctx, StoreContext store,
                                                           // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): events outlives the runtime's tasks
                                                           ipc::EventSink& events, std::string sha256) {
    auto entry = ctx.registry.prepared_take(sha256);
    // No entry under this hash means there is no prepared release to install, so the page has to
    // prepare again.
    if (!entry) fail("changed");
    auto read_keys = reg_keys(ctx);
    auto keys = co_await std::move(read_keys);
    auto verify = ctx.runtime.run_blocking([&] {
        return attestation_verify(core::as_bytes(entry->attestation), core::as_bytes(entry->package), keys);
    });
    const VerifiedRelease release = co_await std::move(verify);
    const Attestation& a = release.attestation;
    // Taken anew rather than carried over from the prepare step, as the list may have expired in
    // between.
    const std::int64_t now = reg_now(ctx.registry);
    auto checks = on_registry_db(ctx, [&](db::Connection& conn) {
        reg_freshness(conn, a.id, a.version, now);
        reg_downgrade_check(a.version, ext_pin_check(conn, release.package, "ovik"));
        return 0;
    });
    co_await std::move(checks);
    // Apply comes before the row, so a package that fails to apply leaves the attestation on
    // record untouched. ext_reg_guard later compares that attestation's hash with the one it is
    // given.
    auto apply = ctx.runtime.run_blocking(
        [&] { return ext_registry_apply(store, core::as_bytes(entry->package), release.package, "ovik"); });
    const ExtInfo info = co_await std::move(apply);
    auto row = on_registry_db(ctx, [&](db::Connection& conn) {
        ext_ovik_upsert(conn, a.id, a.version, core::as_bytes(entry->attestation));
        return 0;
    });
    co_await std::move(row);
    emit_registry_changed(events);
    co_return ext_info_json(info);
}

// Without an id only the keep-running choice for all extensions is written, and check_updates has
// no effect. An option left empty keeps its stored value.
void ext_reg_set(ipc::EventSink& events, db::Db& db, const std::optional<std::string>& id,
                 std::optional<bool> check_updates, std::optional<bool> keep_running) {
    {
        // The lock lives in this inner block, so it is released before the event goes out.
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        if (!id) {
            if (keep_running) ext_registry_state_put(*conn, "keep_running_all", *keep_running ? "1" : "0");
        } else {
            if (check_updates)
                conn->cached("UPDATE ext_ovik SET check_updates=?2 WHERE id=?1")
                    ->bind_all(*id, std::int64_t{*check_updates ? 1 : 0})
                    .run();
            if (keep_running)
                conn->cached("UPDATE ext_ovik SET keep_running=?2 WHERE id=?1")
                    ->bind_all(*id, std::int64_t{*keep_running ? 1 : 0})
                    .run();
        }
    }
    // A change to check_updates alone is not announced.
    if (keep_running) emit_registry_changed(events);
}

core::Task<nlohmann::ordered_json> ext_reg_updates(RegistryContext ctx) {
    using Candidates = std::vector<std::pair<std::string, std::string>>;
    auto list = on_registry_db(ctx, [](db::Connection& conn) {
        Candidates c;
        // At most 200 extensions are asked about, the first by id, which bounds the size of the
        // query.
        auto s = conn.prepare("SELECT id, version FROM ext_ovik WHERE check_updates=1 ORDER BY id LIMIT 200");
        while (s.step()) c.emplace_back(s.get_text(0), s.get_text(1));
        return c;
    });
    const Candidates candidates = co_await std::move(list);
    auto reply = nlohmann::ordered_json::array();
    // With no candidates the registry is not contacted at all.
    if (candidates.empty()) co_return reply;
    nlohmann::ordered_json installed = nlohmann::ordered_json::array();
    for (const auto& [id, version] : candidates) installed.push_back({{"id", id}, {"version", version}});
    nlohmann::ordered_json query;
    query["installed"] = std::move(installed);
    auto op = reg_get(ctx.http, ctx.registry,
                      RegRequest{"/updates", nlohmann::json::parse(query.dump()), std::nullopt, kRevocationsMaxBytes});
    const RegAnswer answer = co_await std::move(op);
    const auto updates = answer_read(answer.body);
    if (!updates) fail("reg_bad_format");
    // The answer is only a suggestion: ids that were not asked about, releases that do not pass
    // release_sanitize and versions not above the installed one are dropped. With 1.2.0 installed,
    // an offered 1.2.0 compares as 0 and is skipped.
    for (const auto& u : *updates) {
        const auto c = std::find_if(candidates.begin(), candidates.end(), [&](const auto& p) { return p.first == u.id; });
        if (c == candidates.end()) continue;
        auto release = release_sanitize(u.release);
        if (!release || version_compare(release->version, c->second) <= 0) continue;
        reply.push_back(update_json({u.id, std::move(*release)}));
    }
    co_return reply;
}

}  // namespace ovik::extensions
