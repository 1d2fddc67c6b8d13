#pragma once
// The chat format's floor written with nothing but OpenSSL and POSIX calls: a sealed chat file
// of its own key, to which one message is appended as a delta save appends it.
#include <array>
#include <string>
#include <string_view>

namespace ovik::bench {

class PlainChat {
public:
    // Seals `text` (a JSON object ending "]}") into `path` with a fresh key.
    PlainChat(std::string path, std::string_view text);

    // Reads the file, opens it, takes the SHA-256 of the text and checks it against the last
    // one, appends `message` to the list, seals the new text, takes its SHA-256, and replaces
    // the file (temporary file, fsync, rename, fsync of the folder).
    void append(std::string_view message);

private:
    std::string path_;
    std::array<unsigned char, 32> key_{};
    std::array<unsigned char, 32> hash_{};  // of the stored text
};

}  // namespace ovik::bench
