/*
 * Holds by value the services that the command bodies share, so their lifetimes are tied to one
 * AppState. Building it passes the runtime to several members and the HTTP engine to kcpp and
 * chatterbox; register_all then passes every member to a StateRegistry. Declaration order matters:
 * members are built top to bottom and destroyed bottom to top, so one that relies on another has
 * to stand below it. App declares its registry after its AppState, so the registry is destroyed
 * first.
 */
#pragma once
// The twelve managed state objects, all created empty, registered in this order, and the
// program-wide services the command bodies share (each owned here, not by a singleton).
#include "account/handoff.hpp"
#include "account/lobby_join.hpp"
#include "account/qel_session.hpp"
#include "app/cli.hpp"
#include "app/close_guard.hpp"
#include "app/tray_options.hpp"
#include "app/window_geometry.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_notifier.hpp"
#include "app/external_open.hpp"
#include "library/backup_job.hpp"
#include "library/vaults/vault_hooks.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "discord/discord.hpp"
#include "extensions/ext_state.hpp"
#include "extensions/net_state.hpp"
#include "extensions/registry/client.hpp"
#include "extract/document_text.hpp"
#include "extract/web_text.hpp"
#include "ipc/state_registry.hpp"
#include "library/backfill.hpp"
#include "media/image_ws.hpp"
#include "media/images_dir.hpp"
#include "models/download_flags.hpp"
#include "models/koboldcpp_server.hpp"
#include "models/local_apps/local_apps.hpp"
#include "models/local_api/local_api.hpp"
#include "models/native_fetch.hpp"
#include "multiplayer/mp.hpp"
#include "platform/asset_store.hpp"
#include "platform/biometric_select.hpp"
#include "platform/credential_store_select.hpp"
#include "platform/machine_facts.hpp"
#include "platform/paths.hpp"
#include "remote/remote.hpp"
#include "storage/files/file_grants.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "vault/recovered_key_check.hpp"
#include "vault/lock_hooks.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"
#include "platform/speechd_client.hpp"
#include "platform/sphinx_recognizer.hpp"
#include "voice/dictation.hpp"
#include "voice/speech_engine.hpp"
#include "sync/state/process_state.hpp"

namespace ovik::app {

struct AppState {
    // C++ builds the members in declaration order, whatever the order of this list, so http is
    // ready when kcpp and chatterbox receive it. The lambda given to dictation captures the
    // runtime by reference and asks for the system recogniser only when it is called, so the
    // runtime must outlive dictation.
    explicit AppState(core::Runtime& runtime)
        : http(runtime), kcpp(runtime, http), credentials(runtime), biometric(runtime), backfills(runtime), local_api(runtime),
          ext_registry(runtime), chatterbox(runtime, http),
          dictation([&runtime] { return platform::system_recognizer(runtime); }) {}

    // First, so it goes last: every transfer ends before the engine.
    core::HttpEngine http;

    vault::Vault vault;
    account::QelSession session;
    ExternalOpen external_open;
    remote::Remote remote;
    multiplayer::Mp mp;
    multiplayer::MpGuest guest;
    discord::Discord discord;
    // Before Db: the save recorder on Db uses both.
    sync::VaultSyncLocks sync_locks;
    // The ovik-img handler set up in run() writes here too: a picture missing from images is noted
    // in pics_requested.
    sync::SyncState sync;
    db::Db db;
    media::ImagesDir images;
    db::DataRoot root;
    library::BackupJob job;
    extensions::NetState net;

    models::NativeFetchRegistry fetches;
    models::DownloadJobs downloads;
    models::KcppServer kcpp;
    // Held as the selected class, here and for biometric below, while register_all passes both on
    // as their interfaces.
    platform::SelectedCredentialStore credentials;
    platform::SelectedBiometricProvider biometric;
    library::Backfills backfills;
    vault::VaultRegistry vault_registry;
    models::LocalApps local_apps;
    platform::MachineFacts machine;
    vault::RecoveredKeyCheck recovered_key_check;
    vault::LockHooks lock_hooks;
    library::VaultHooks vault_hooks;
    models::LocalApi local_api;
    media::ImageWsRegistry image_ws;
    extensions::ExtState ext;
    extensions::Registry ext_registry;
    voice::SpeechEngine chatterbox;
    voice::Dictation dictation;
    platform::SpeechdClient speechd;
    // Like cli, tray and geometry below, this asks for the data folder while AppState is being
    // built. In run() that happens after the instance lock is taken, so a launch that fails to get
    // the lock never reaches these initialisers.
    account::HandoffState handoff{platform::app_data_dir()};
    account::LobbyJoinState lobby;
    CliState cli{platform::app_data_dir()};
    CloseGuard close_guard;
    TrayFlags tray{platform::app_data_dir()};
    WindowGeometry geometry{platform::app_data_dir()};
    platform::Autostart autostart{platform::config_home(), platform::current_exe()};
    platform::DesktopNotifier notifier;
    storage::FileGrants grants;
    extract::TextExtractor extractor;
    extract::WebReader web_reader;
    platform::AssetStore assets = platform::AssetStore::at_start();

    // A member added to the struct has to be added here as well, or the registry is never given
    // it. The order differs from the declarations in places: db comes before sync_locks, and sync
    // comes last.
    void register_all(ipc::StateRegistry& registry) {
        registry.manage(vault);
        registry.manage(session);
        registry.manage(external_open);
        registry.manage(remote);
        registry.manage(mp);
        registry.manage(guest);
        registry.manage(discord);
        registry.manage(db);
        registry.manage(sync_locks);
        registry.manage(images);
        registry.manage(root);
        registry.manage(job);
        registry.manage(net);
        registry.manage(http);
        registry.manage(fetches);
        registry.manage(downloads);
        registry.manage(kcpp);
        // The explicit template argument names the interface. Left to deduction, the type would be
        // the selected class, and code written against CredentialStore would not match it.
        registry.manage<platform::CredentialStore>(credentials);
        registry.manage<platform::BiometricProvider>(biometric);
        registry.manage(backfills);
        registry.manage(vault_registry);
        registry.manage(local_apps);
        registry.manage(machine);
        registry.manage(recovered_key_check);
        registry.manage(lock_hooks);
        registry.manage(vault_hooks);
        registry.manage(local_api);
        registry.manage(image_ws);
        registry.manage(ext);
        registry.manage(ext_registry);
        registry.manage(chatterbox);
        registry.manage(dictation);
        registry.manage(speechd);
        registry.manage(handoff);
        registry.manage(lobby);
        registry.manage(cli);
        registry.manage(close_guard);
        registry.manage(tray);
        registry.manage(geometry);
        registry.manage(autostart);
        registry.manage(notifier);
        registry.manage(grants);
        registry.manage(extractor);
        registry.manage(web_reader);
        registry.manage(assets);
        registry.manage(sync);
    }
};

}  // namespace ovik::app
