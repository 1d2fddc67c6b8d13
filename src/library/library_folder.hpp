#pragma once
// A library's folder as it is opened. Card and chat ids are file names, so the library is
// private like the data folder: its folders 0700 (created so when missing), its files 0600,
// an existing library's wider modes narrowed. Temporary files that this program's atomic
// writes left behind when a run ended mid-write are removed.
#include <string>

namespace ovik::library {

// Before the database opens: `folder`, "blobs" and "images" in it created 0700 or narrowed to
// it, the files below those and "folder-backups" (and their folders) narrowed, stale
// temporaries removed there and beside the database. Throws the system's text when `folder`
// cannot be created; every other step is best effort.
void library_folder_prepare(const std::string& folder);

// After the database opened: its file and SQLite's companions narrowed to 0600.
void library_db_files_narrow(const std::string& folder);

// The stale temporaries directly in `folder` removed (best effort).
void remove_stale_temps(const std::string& folder);

// Whether `name` is a temporary of core::write_atomic ("{target}.{pid}.{seq}.tmp") written by
// another process than this one. A stale one is also older than this process.
bool is_stale_temp_name(const std::string& name);

}  // namespace ovik::library
