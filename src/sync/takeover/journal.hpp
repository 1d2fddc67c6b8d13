#pragma once
// The takeover journal: the plan of one library takeover and how far it got, kept in
// "sync-takeover.json" of the application data folder while a takeover runs or was stopped.
// The page sends the same record as its plan. Written in one fixed layout, read strictly.
#include <optional>
#include <string>
#include <tuple>

#include "backup/merge_copy.hpp"
#include "ipc/record_decode.hpp"

namespace ovik::sync {

struct Journal {
    std::string phase;  // "build" after begin, "commit" once the folders swapped; empty in a plan
    std::string x_id;   // the login's account now, whose library is set aside
    std::string z_id;   // the new account of the synced library
    std::string username;
    std::string aside_name;
    std::string base;
    std::string from;
    std::string aside;
    std::string staging;
    std::string x_account;
    std::string z_account;
    std::string x_pointer;
    std::string z_pointer;
    std::string z_keychain;
    std::string registry;    // filled by begin
    std::string merge_file;  // filled by begin

    bool operator==(const Journal&) const = default;
};

inline constexpr const char* kJournalName = "sync-takeover.json";
inline constexpr const char* kMergeCopyName = backup::kMergeCopyName;

// The file's bytes: one member a line in field order, two-space indent, no final line feed.
// Throws the encoder's text (a field that is not UTF-8).
std::string journal_encode(const Journal& journal);
// Decodes a whole file: one JSON value with nothing but whitespace around it and no byte-order
// mark, repeated keys refused, then the record's rules. Throws the reader's text.
Journal journal_decode(std::string_view text);

// Stores the journal through the atomic write; throws its text.
void journal_write(const std::string& path, const Journal& journal);
// The journal at `path`, or nothing when it is missing, unreadable or does not decode.
std::optional<Journal> journal_read(const std::string& path);

}  // namespace ovik::sync

namespace ovik::ipc {

template <>
struct Record<sync::Journal> {
    using J = sync::Journal;
    static constexpr std::string_view name = "Journal";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::defaulted("phase", &J::phase),
        field::required("x_id", &J::x_id),
        field::required("z_id", &J::z_id),
        field::required("username", &J::username),
        field::required("aside_name", &J::aside_name),
        field::required("base", &J::base),
        field::required("from", &J::from),
        field::required("aside", &J::aside),
        field::required("staging", &J::staging),
        field::required("x_account", &J::x_account),
        field::required("z_account", &J::z_account),
        field::required("x_pointer", &J::x_pointer),
        field::required("z_pointer", &J::z_pointer),
        field::required("z_keychain", &J::z_keychain),
        field::defaulted("registry", &J::registry),
        field::defaulted("merge_file", &J::merge_file),
    };
};

}  // namespace ovik::ipc
