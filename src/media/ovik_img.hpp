#pragma once
// The `ovik-img` URL scheme: the web view loads stored pictures (and their tiles) as native
// image loads, already opened. The path is the image key, the query carries "thumb=1" and
// "anim=1". Runs on the shell's scheme workers, never on its event loop.
#include <functional>
#include <string>
#include <string_view>

#include "media/images_dir.hpp"
#include "platform/shell.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

struct ImageSchemeRequest {
    std::string key;
    bool thumb = false;
    bool anim = false;
};

// The key (every leading "/" removed, nothing decoded) and the two options (substring tests on
// the raw query).
ImageSchemeRequest image_scheme_parse(std::string_view raw_path, std::string_view raw_query);
ImageSchemeRequest image_scheme_parse(const platform::SchemeRequest& request);

// Told about every picture the scheme found missing while a vault was open, so that picture
// sync can fetch it from another device.
using WantedPictureNote = std::function<void(const std::string& key)>;

platform::SchemeResponse image_scheme_response(const ImagesDir& images, const vault::Vault& vault,
                                               const platform::SchemeRequest& request,
                                               const WantedPictureNote& wanted = {});

// Answers the request through `respond`, exactly once.
void image_scheme_handle(const ImagesDir& images, const vault::Vault& vault, const platform::SchemeRequest& request,
                         const platform::SchemeResponder& respond,
                         const WantedPictureNote& wanted = {});

// The handler the application registers as "ovik-img".
platform::SchemeHandler image_scheme_handler(const ImagesDir& images, const vault::Vault& vault,
                                             WantedPictureNote wanted = {});

}  // namespace ovik::media
