/*
 * Takes down everything this device's bookkeeping says it has posted on one transport. The
 * addresses and stored lists are read first, then the state keys are deleted, and only then do the
 * take-downs run, from the copies held in locals.
 */
#include "sync/notes/notes_off.hpp"

#include "sync/ledger/sync_state.hpp"
#include "sync/notes/addr_publish.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/pictures/pics_exchange.hpp"

namespace ovik::sync {

void sync_off_take_down(const RecordPoster& p, db::Db& db, const std::string& t) {
    const std::string group = p.transport.address_box(p.vault, BoxSpec::group(p.keys));
    const std::string content = p.transport.address_box(p.vault, BoxSpec::content(p.keys));
    const auto note = my_note_stored(db, t);
    const auto gens = gens_stored(db, t);
    const auto posting = posting_read(db, t);
    for (const char* key : {"mynote:", "gens:", "mynote_hash:"}) sync_state_delete(db, key + t);
    sync_state_delete(db, posting_key(t));

    // By now the stored keys are gone, so `note`, `gens` and `posting` are the last lists of what
    // to take down. The unfinished post names its own box, which is used as stored.
    if (note) sync_records_take_down(p, group, {note->gen});
    for (const auto& g : gens) sync_records_take_down(p, content, g.seqs);
    if (posting) sync_records_take_down(p, posting->box, posting->seqs);
    sync_pics_withdraw(db, p, t);
    direct_address_withdraw(p, db, t);
}

}  // namespace ovik::sync
