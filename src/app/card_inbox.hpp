#pragma once
// The card inbox: the per-user folder through which the browser host hands a received card to
// the application. One folder per delivery ("{millis}-{pid}"), holding one card file; the
// application removes both once it has read the file. Folders are 0700, files 0600: cards
// are readable by their user only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovik::app {

// "{local data folder}/card-inbox", or nothing when no data folder can be found.
std::optional<std::string> card_inbox_dir();

// A safe file stem for the name the sender proposed; never empty.
std::string inbox_card_file_name(std::string_view proposed);

// Stores the bytes as `file_name` in a new message folder and answers the file's full path.
// Fails with "Qel Vevu could not find its data folder." or "Qel Vevu could not save the card.".
// Folders of the inbox older than seven days go first; links are never followed.
std::string card_inbox_deliver(const std::string& file_name, std::span<const std::uint8_t> bytes);

// The same with the inbox folder given and the time of the delivery (for tests).
std::string card_inbox_deliver_in(const std::string& inbox, const std::string& file_name,
                                  std::span<const std::uint8_t> bytes, std::int64_t now_ms);

// Removes a file the application has just read when it is "{inbox}/{message}/{file}", then its
// message folder when that is empty. Anything else is left alone; nothing fails.
void card_inbox_take(const std::string& path);
void card_inbox_take_in(const std::string& inbox, const std::string& path);

}  // namespace ovik::app
