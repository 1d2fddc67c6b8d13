/*
 * Judges a phone's relayed command by looking its exact name up in fixed tables. rpc_gate says
 * whether the command is let through, and for settings_get and settings_set looks at the key
 * instead; remote_cmd_writes says whether it changes data; lease_key names the item that the
 * change concerns. Nothing here holds state or takes a lock, so the answers depend on the
 * arguments alone. A new command has to be entered in each table that applies to it.
 */
#include "remote/relay/remote_acl.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/json_strict.hpp"

namespace ovik::remote {

namespace {

// The one list serves both settings_get and settings_set, so a key added for reading can be
// written as well. Keys that start with card_history_ need no entry, as
// remote_settings_key_allowed lets them through by prefix.
constexpr std::string_view kSettingsAllow[] = {
    "card_defaults", "global_vars_scope", "shared_global_vars", "update_auto_check", "doc_styles", "ovik_site_sync",
    "bundles", "ovik_browse_ids", "ovik_browse_items", "ovik_browse_hidden_tags", "ovik_own_listings",
    "card_sidebar_w", "vode_sidebar_w", "expr_panel_w", "expr_stage_h", "director_sidebar_w", "forge_sidebar_w",
    "lib_sidebar_w", "active_image_provider", "active_persona", "active_provider", "active_worldbooks",
    "card_worldbooks", "modal_max", "model_groups", "adventure_personas", "adv_party_roster", "ai_edit_prompts",
    "anim_detect_v1", "author_note_default", "auto_continue_settings", "auto_swipe_settings", "vode_shortcuts",
    "vode_style", "vode_style_seen", "world_tools_seen", "settings_advanced", "settings_descriptions",
    "vode_tutorial_seen", "clip_history_shortcut", "clipboard_builtin", "date_format", "card_name_display",
    "debug_enabled", "default_cards_delivered", "default_cards_skipped", "default_cards_versions", "direct_vode",
    "dupe_ignores", "edit_auto_tags", "direct_chats", "director_prompts", "forge_gen_modes", "continue_modes",
    "custom_macros", "forge_notes", "forge_quick_replies", "forge_personas", "forge_smart", "card_grade_model",
    "forge_default_model", "card_review_options", "editor_field_sizes", "forge_session", "forge_sessions",
    "forge_sessions_migrated", "forge_sessions_legacy_cleared", "forge_legacy_reimport", "exchange_log_limits",
    "exchange_log_trimmed", "forge_active_id", "format_shortcuts", "gen_configs", "gen_settings", "generators",
    "image_vode_settings", "image_studio_history", "image_studio_keep", "image_studio_kept", "image_studio_last",
    "image_studio_presets", "image_studio_wildcards", "image_style_default", "image_style_presets",
    "images_encrypted", "import_new_tags", "library_home", "library_notes_pref", "library_digests",
    "card_notes_slot", "ai_write_length", "card_drawer_always_edit", "card_editor_full_width",
    "card_editor_sections", "quick_start_advanced", "library_view", "library_views", "lint_dismissed",
    "lint_enabled", "spell_ignore", "spell_ignore_cards", "app_tour_seen", "lore_directives", "nav_fkeys",
    "nav_key_bindings", "notes_html_prefs", "notes_html_always", "studio_pick_grid", "persona", "persona_bindings",
    "personas", "personas_migrated_to_cards", "pinned_chats", "proactive_config", "proactive_global",
    "proactive_state", "proactive_unread", "prompt_configs", "quick_replies", "reasoning_fix", "reasoning_settings",
    "regen_dials", "regex_scripts", "regex_card_allow", "regex_script_allow", "img_hosts_allowed",
    "response_language", "restructure_prompts", "summary_settings", "seed_fix", "stream_usage_fix",
    "system_merge_fix", "tag_colors", "tag_merge_dismissed", "ui_theme", "ui_theme_active", "ui_theme_presets",
    "qel_pet", "qel_settings_pos", "usage_ledger", "vector_settings", "web_search", "web_search_wikis", "world_info",
};

// rpc_gate judges settings_get and settings_set by their key before it comes to this table, but
// their entries still matter: remote_cmd_writes counts a command absent from here as writing, so
// without its entry settings_get would be taken for a write.
constexpr std::string_view kRpcAllow[] = {
    "__app_event", "__usage_record", "__web_search_turn", "__ext_phone_turn", "providers_public",
    "image_providers_public", "voice_providers_public", "settings_get_many", "all_tags", "card_delete",
    "card_image_clear", "card_image_get", "card_image_set", "card_list", "cards_with_lorebooks", "card_load",
    "card_note_previews", "card_merge_import", "card_save", "card_set_favorite", "card_set_folder", "cards_add_tags",
    "cards_move_by_tag", "cards_move_to_folder", "cards_remove_tags", "vode_delete", "vode_list", "vode_list_recent",
    "vode_previews", "vode_images_list", "file_extract_text", "web_fetch_text", "import_log_add", "import_log_clear",
    "import_log_entries", "import_log_runs", "cards_present", "vode_load", "vode_save", "vode_save_delta",
    "vode_search", "vode_set_timestamps", "db_card_count", "favorite_count", "folder_counts", "folder_create",
    "folder_delete", "folder_list", "folder_move", "folder_rename", "folder_set_hidden", "folder_set_show_nested",
    "folder_items_list", "folder_items_set", "image_get", "image_set", "persona_count", "settings_get",
    "settings_set", "snapshot_clear", "snapshot_list", "snapshot_push", "spell_suggest", "tags_delete", "tags_merge",
    "tags_rewrite", "thumbs_backfill", "thumbs_pending_count", "card_art_probe", "art_probe_bytes", "art_reads_load",
    "art_reads_save", "tts_voices", "vec_clear", "vec_count", "vec_delete", "vec_list", "vec_put",
    "worldbook_delete", "worldbook_list", "worldbook_load", "worldbook_save",
};

// A command that changes data needs an entry both here and in kRpcAllow. Entered only there, it
// passes the gate and remote_cmd_writes reports it as a read; entered only here, the gate refuses
// it.
constexpr std::string_view kRpcWrites[] = {
    "art_reads_save", "card_delete", "card_image_clear", "card_image_set", "card_merge_import", "card_save",
    "card_set_favorite", "card_set_folder", "cards_add_tags", "cards_move_by_tag", "cards_move_to_folder",
    "cards_remove_tags", "vode_delete", "vode_save", "vode_save_delta", "vode_set_timestamps", "folder_create",
    "folder_delete", "folder_move", "folder_rename", "folder_set_hidden", "folder_set_show_nested",
    "folder_items_set", "image_set", "import_log_add", "import_log_clear", "settings_set", "snapshot_clear",
    "snapshot_push", "tags_delete", "tags_merge", "tags_rewrite", "thumbs_backfill", "vec_clear", "vec_delete",
    "vec_put", "worldbook_delete", "worldbook_save",
};

template <std::size_t N>
bool listed(const std::string_view (&table)[N], const std::string& name) {
    return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

// A missing, numeric, null or empty member comes back as nothing, so callers have a single failure
// case. The is_string test has to stand before get_ref, which throws on a value of another type.
std::optional<std::string> text_member(const nlohmann::json& args, const char* member) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(member);
    if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool remote_settings_key_allowed(const std::string& key) {
    return listed(kSettingsAllow, key) || key.starts_with("card_history_");
}

Gate rpc_gate(const std::string& cmd, const nlohmann::json& args) {
    if (cmd == "settings_get_many") return Gate::Allowed;
    if (cmd == "settings_get" || cmd == "settings_set") {
        // The key is read only once it is known to be a string, so a missing or numeric key, or
        // args that are no object, ends in SettingRefused rather than an exception.
        if (args.is_object())
            if (auto it = args.find("key"); it != args.end() && it->is_string() && remote_settings_key_allowed(it->get<std::string>()))
                return Gate::Allowed;
        return Gate::SettingRefused;
    }
    return listed(kRpcAllow, cmd) ? Gate::Allowed : Gate::CommandRefused;
}

// Three cases: card_save is in kRpcWrites, so true; card_load is only in kRpcAllow, so false; a
// name in neither table is true by the second test.
bool remote_cmd_writes(const std::string& cmd) { return listed(kRpcWrites, cmd) || !listed(kRpcAllow, cmd); }

// Works in two steps: text_member takes the document's text out of args, then that text is parsed
// on its own. With the member cardJson and the text {"id":"a","id":"b"} the answer is b.
std::optional<std::string> json_arg_id(const nlohmann::json& args, const std::string& member) {
    auto text = text_member(args, member.c_str());
    if (!text) return std::nullopt;
    // The document as the desktop's save would read it: a repeated member keeps its later value.
    const auto doc = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
    // Text that fails to parse arrives as a discarded value, which is no object either, so this
    // one test covers malformed JSON as well as arrays and plain values.
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("id");
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Commands that change the same item must give the same key, or their leases would not exclude
// each other. For example, card_save whose cardJson has the id k7 and card_set_folder with the id
// k7 both give card:k7.
std::string lease_key(const std::string& cmd, const nlohmann::json& args) {
    struct Row {
        std::string_view cmd;
        const char* kind;
        const char* member;
        // True when the member holds a whole document as text, with the id inside it; false when
        // the member is the id itself.
        bool document;
    };
    static constexpr Row rows[] = {
        {"vode_save", "vode", "vodeJson", true},         {"card_save", "card", "cardJson", true},
        {"worldbook_save", "book", "worldbookJson", true}, {"vode_delete", "vode", "id", false},
        {"vode_save_delta", "vode", "id", false},        {"vode_set_timestamps", "vode", "id", false},
        {"card_delete", "card", "id", false},            {"card_image_set", "card", "id", false},
        {"card_image_clear", "card", "id", false},       {"card_set_folder", "card", "id", false},
        {"card_set_favorite", "card", "id", false},      {"worldbook_delete", "book", "id", false},
        {"snapshot_push", "card", "cardId", false},      {"snapshot_clear", "card", "cardId", false},
        {"card_merge_import", "card", "targetId", false},
    };
    for (const auto& row : rows) {
        if (row.cmd != cmd) continue;
        const auto id = row.document ? json_arg_id(args, row.member) : text_member(args, row.member);
        // A listed command without a usable id falls back to the shared key instead of failing.
        // Item keys contain a colon, so none of them can equal it.
        return id ? std::string(row.kind) + ":" + *id : "shared";
    }
    return "shared";
}

}  // namespace ovik::remote
