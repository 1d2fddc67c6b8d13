/*
 * Maps picture keys to files and does the file work behind reading, deleting, listing and syncing
 * them. A key first goes through image_key_dir, which chooses between the open vault's folder and
 * the home folder, and then becomes a file name, either through image_variant_path or, for keys
 * already checked as safe, by plain joining. Sync uses three steps: local_pictures lists what can
 * be offered, missing_image_key_of picks what is not stored here, and SyncPicturePack turns keys
 * into JSON objects. Nothing here caches a folder or a file's presence, so each call looks at the
 * disk as it is then.
 */
#include "media/image_store.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/path_facts.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::media {
namespace fs = std::filesystem;

namespace {

// The kinds that belong to the whole account rather than to one vault.
constexpr std::array<std::string_view, 5> kHomeKinds = {"persona_", "advpersona_", "theme_bg_", "studioimg_",
                                                       "voiceenc_"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The character and length rules of a safe key, without the "mpg_" exclusion.
bool key_chars_safe(std::string_view key) {
    // The limit counts bytes, not characters. Refusing a leading dot also rules out "." and "..".
    if (key.empty() || key.size() > 200 || key.front() == '.') return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are encoded C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < key.size()) {
            const auto d = static_cast<unsigned char>(key[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
    }
    return true;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

std::string images_dir(const ImagesDir& images) { return images.get(); }

// With no home folder there is only one choice. Otherwise an account-wide kind goes home without a
// look at the disk, and for other keys an existing picture decides, the vault's folder being asked
// first. A key stored in neither gets the vault's folder, which is where a new picture is then
// written.
std::string image_key_dir(const ImagesDir& images, std::string_view key) {
    const std::string folder = images_dir(images);
    const auto home = images.home();
    if (!home) return folder;
    for (std::string_view kind : kHomeKinds)
        if (key.starts_with(kind)) return *home;
    if (image_file_exists(folder, key)) return folder;
    if (image_file_exists(*home, key)) return *home;
    return folder;
}

// Not reversible: "a/b" and "a:b" both give "a_b", so a stem cannot be turned back into its key.
std::string image_file_stem(std::string_view key) {
    std::string stem(key);
    for (char& c : stem)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return stem;
}

bool file_name_usable(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string image_variant_path(const std::string& folder, std::string_view key, std::string_view ext) {
    std::string name = image_file_stem(key);
    name += ext;
    // A NUL would cut the name short at the system call and reach another file.
    if (!file_name_usable(name)) throw Error("image key cannot name a file");
    return folder + "/" + name;
}

// A key that cannot name a file counts as absent, which lets image_key_dir probe any key without
// handling that error.
bool image_file_exists(const std::string& folder, std::string_view key) {
    try {
        return core::entry_exists(image_variant_path(folder, key, kPictureExt));
    } catch (const Error&) {
        return false;
    }
}

std::optional<Bytes> image_read(const ImagesDir& images, const vault::Vault& vault, std::string_view key) {
    // Kept outside the try below, so an images folder that is not set still reaches the caller as
    // an error and is not mistaken for a missing picture.
    const std::string folder = image_key_dir(images, key);
    std::string path;
    try {
        path = image_variant_path(folder, key, kPictureExt);
    } catch (const Error&) {
        return std::nullopt;
    }
    return vault::file_read_maybe_sealed(vault, path);
}

std::optional<std::pair<std::string, Bytes>> data_uri_decode(std::string_view text) {
    if (!text.starts_with("data:")) return std::nullopt;
    text.remove_prefix(5);
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view head = text.substr(0, comma);
    const auto semi = head.find(';');
    // Parameters after the first ";" are dropped: "data:image/png;base64,AAAA" gives "image/png".
    // Whatever follows the comma is decoded as base64.
    std::string mime(semi == std::string_view::npos ? head : head.substr(0, semi));
    auto bytes = core::base64_decode(text.substr(comma + 1));
    if (!bytes) return std::nullopt;
    return std::make_pair(std::move(mime), std::move(*bytes));
}

std::string data_uri_build(std::string_view mime, const Bytes& bytes) {
    std::string out = "data:";
    out += mime;
    out += ";base64,";
    out += core::base64_encode(bytes);
    return out;
}

void image_thumbs_remove(const std::string& folder, std::string_view key) {
    for (std::string_view ext : {kThumbExt, kAnimThumbExt, kNoThumbExt}) {
        try {
            remove_quietly(image_variant_path(folder, key, ext));
        } catch (const Error&) {
            // A thumbnail that stays is only a stale preview.
        }
    }
}

void images_remove(const std::string& folder, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        const std::string name = key + std::string(kPictureExt);
        // The key is taken as given here, so it must not reach outside the folder.
        if (!file_name_usable(name)) continue;
        remove_quietly(folder + "/" + name);
        image_thumbs_remove(folder, key);
    }
}

bool image_key_is_safe(std::string_view key) { return key_chars_safe(key) && !key.starts_with("mpg_"); }

std::optional<std::string> asset_key_from_uri(const nlohmann::json& asset) {
    if (!asset.is_object()) return std::nullopt;
    const auto it = asset.find("uri");
    if (it == asset.end() || !it->is_string()) return std::nullopt;
    const std::string& uri = it->get_ref<const std::string&>();
    constexpr std::string_view scheme = "qelchat-asset://";
    constexpr std::string_view prefix = "asset_";
    std::string_view rest(uri);
    if (!rest.starts_with(scheme)) return std::nullopt;
    rest.remove_prefix(scheme.size());
    if (!rest.starts_with(prefix) || rest.size() == prefix.size()) return std::nullopt;
    for (char c : rest.substr(prefix.size()))
        if (!ascii_alnum(c) && c != '-') return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> vode_picture_of(std::string_view name, std::string_view text) {
    constexpr std::string_view prefix = "chatimg_";
    // 44 is the 8-character prefix, the 4-character extension and at least 32 characters between
    // them. The minimum also keeps the subtraction below from wrapping when prefix and extension
    // would overlap.
    if (!name.starts_with(prefix) || !name.ends_with(kPictureExt) || name.size() < 44) return std::nullopt;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kPictureExt.size());
    for (char c : middle) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return std::nullopt;
    }
    // Only the part between prefix and extension is looked for, so the text need not contain
    // "chatimg_" itself.
    if (text.find(middle) == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(0, name.size() - kPictureExt.size()));
}

std::optional<std::pair<std::string, std::uint64_t>> stored_picture_entry(std::string_view name, std::uint64_t size) {
    if (!name.ends_with(kPictureExt)) return std::nullopt;
    const std::string_view key = name.substr(0, name.size() - kPictureExt.size());
    if (!key_chars_safe(key) || key.starts_with("mpg_")) return std::nullopt;
    // 40 MiB, with exactly that size still accepted. It is the size on disk, so for a sealed
    // picture it is the sealed file that is measured.
    if (size > 41'943'040) return std::nullopt;
    return std::make_pair(std::string(key), size);
}

std::map<std::string, std::uint64_t> local_pictures(const ImagesDir& images) {
    std::map<std::string, std::uint64_t> out;
    std::string folder;
    try {
        folder = images.get();
    } catch (const Error&) {
        return out;  // no images folder: nothing to offer
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        // symlink_status does not follow links, so a link to a picture is skipped just like a
        // subfolder. An entry whose type or size cannot be read is passed over without ending the
        // listing.
        if (it->symlink_status(fec).type() != fs::file_type::regular || fec) continue;
        const auto size = it->file_size(fec);
        if (fec) continue;
        if (auto entry = stored_picture_entry(it->path().filename().string(), size)) out.insert(std::move(*entry));
    }
    return out;
}

std::optional<std::string> missing_image_key_of(const ImagesDir& images, const nlohmann::json& entry) {
    if (!entry.is_array() || entry.empty() || !entry[0].is_string()) return std::nullopt;
    const std::string& key = entry[0].get_ref<const std::string&>();
    if (!image_key_is_safe(key)) return std::nullopt;
    // The key is joined as it stands because a safe key has none of the characters image_file_stem
    // would replace.
    if (core::entry_exists(image_key_dir(images, key) + "/" + key + std::string(kPictureExt))) return std::nullopt;
    return key;
}

void file_move(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0) return;
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) throw_os_error(ec);
    // The source goes only after the copy has succeeded. If this last step fails the caller gets
    // an error although the target is already complete, and both files exist.
    if (::unlink(source.c_str()) != 0) throw_os_error(errno);
}

// The images folder and the vault are held by reference and must outlive the pack; keys and table
// are its own.
SyncPicturePack::SyncPicturePack(const ImagesDir& images, const vault::Vault& vault, std::vector<std::string> keys,
                                 std::map<std::string, CardMime> table)
    : images_(images), vault_(vault), keys_(std::move(keys)), table_(std::move(table)) {}

// Reads one file per call, so only one picture is in memory here at a time. Unsafe keys are
// skipped without an object, which means there can be fewer objects than keys.
std::optional<nlohmann::json> SyncPicturePack::next() {
    while (index_ < keys_.size()) {
        // The index moves on before anything can fail, so a key is taken once even when its read
        // throws.
        const std::string& key = keys_[index_++];
        if (!image_key_is_safe(key)) continue;
        const std::string path = image_key_dir(images_, key) + "/" + key + std::string(kPictureExt);
        auto bytes = vault::file_read_maybe_sealed(vault_, path);
        nlohmann::json obj = nlohmann::json::object();
        obj["name"] = key;
        // A picture that gives no bytes is still reported, by name and without "b64", so the
        // receiver can tell it from a key that was never handled.
        if (!bytes) {
            obj["missing"] = true;
            return obj;
        }
        obj["b64"] = core::base64_encode(*bytes);
        if (const auto it = table_.find(key); it != table_.end()) {
            obj["card"] = it->second.card;
            obj["mime"] = it->second.mime;
        }
        return obj;
    }
    return std::nullopt;
}

}  // namespace ovik::media
