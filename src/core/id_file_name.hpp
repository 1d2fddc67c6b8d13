#pragma once
// The part of a file name that an item id gives. Every kind whose files are named after their
// ids builds that part here, so no id can name a file it does not own: '/', '\' and ':' become
// '_' (the id stays inside its folder), and an id holding a NUL byte is refused, since the
// system call would cut the name short there and reach another item's file.
#include <string>
#include <string_view>

namespace ovik::core {

// Throws ovik::Error(`not_allowed`) when `text` holds a NUL byte: a stored key or name with
// one reads back cut short in C strings and file names, and matches what it should not.
void refuse_nul(std::string_view text, std::string_view not_allowed);

// The id with every '/', '\' and ':' replaced by '_'; throws ovik::Error(`not_allowed`) when
// it holds a NUL byte.
std::string id_file_name(std::string_view id, std::string_view not_allowed);

}  // namespace ovik::core
