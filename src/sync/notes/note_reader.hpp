#pragma once
// The reading half of a notes round: the other devices' newest notes taken from the group box
// of every transport, then, for each device whose note lists something this vault lacks, its
// parts fetched and applied from every transport, each transport marking the note handled once
// its parts went through; a note whose every change is held here raises that device's applied
// mark without a fetch.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/notes/parts_apply.hpp"
#include "sync/relay/relay_refused.hpp"
#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

struct NotesRead {
    std::vector<std::string> from;  // names of the devices something was taken from
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> errors;  // (transport, text)
    std::vector<std::optional<RelayRefusal>> refusals;       // one for each of `errors`: the relay's refusal it is, if one
    std::uint64_t taken = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t stored = 0;  // notes newly stored by transports read without failure
    bool got = false;
    bool worked = false;  // some generation held items above an applied mark
    std::vector<std::string> put_off;  // names of the devices whose items sync's own write kept out
};

// Per-transport failures are collected in `errors`; the note walk's own failures are thrown.
NotesRead sync_notes_read(const NotesCtx& ctx, const TransportList& transports);

// Whether this vault holds the change listed at `i` in the note of `device`, given its row of
// the item and the versions standing beside it: by the mark the note gives beside it, when what
// stands here holds all the mark says stands there (holds_marked); without a mark (or in a note
// of a device that writes none), when the listed version, as that device wrote it, stands here:
// a higher number may be a version that parted from it, which the fetch lets the merge meet.
bool listed_version_held(const Entry& here, const std::vector<Entry>& beside, const std::string& device, const Note& note,
                         std::size_t i);

// The highest seq of `device`'s notes whose parts some transport took in whole ("handled").
std::uint64_t note_handled_seq(db::Db& db, const std::string& device);

// Whether this vault lacks something `note` of device `device` lists.
bool note_lists_lacking(db::Db& db, const std::string& device, const Note& note);

}  // namespace ovik::sync
