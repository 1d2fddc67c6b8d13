/*
 * Answers a request for a stored picture with its bytes, the built-in placeholder or an error
 * status. The handler hands a request to `image_scheme_handle`, which has `image_scheme_response`
 * parse it and look the picture up, turns an exception into a 500 and passes the result to
 * `respond`. No state is kept here between requests.
 */
#include "media/ovik_img.hpp"

#include "media/placeholder.hpp"
#include "media/thumbnail.hpp"

namespace ovik::media {
namespace {

using platform::SchemeResponse;

void common_headers(SchemeResponse& r, const char* cache) {
    r.headers.emplace_back("Cache-Control", cache);
    r.headers.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
}

// The query as text when the shell kept only its decoded parameters.
std::string query_text(const std::map<std::string, std::string>& query) {
    // Nothing is escaped again, as only substring tests read the result: {anim: 1, thumb: 1} gives
    // "anim=1&thumb=1".
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

}  // namespace

ImageSchemeRequest image_scheme_parse(std::string_view raw_path, std::string_view raw_query) {
    ImageSchemeRequest r;
    while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
    r.key = std::string(raw_path);
    r.thumb = raw_query.find("thumb=1") != std::string_view::npos;
    r.anim = raw_query.find("anim=1") != std::string_view::npos;
    return r;
}

ImageSchemeRequest image_scheme_parse(const platform::SchemeRequest& request) {
    // The undecoded path is preferred because the key is used as it stands; the decoded one only
    // fills in when the shell gave no raw path.
    const std::string& path = request.raw_path.empty() ? request.path : request.raw_path;
    if (!request.raw_query.empty() || request.query.empty()) return image_scheme_parse(path, request.raw_query);
    return image_scheme_parse(path, query_text(request.query));
}

SchemeResponse image_scheme_response(const ImagesDir& images, const vault::Vault& vault,
                                     const platform::SchemeRequest& request, const WantedPictureNote& wanted) {
    const ImageSchemeRequest req = image_scheme_parse(request);
    // `peek` rather than `get`: without an open vault the request falls through to the placeholder
    // instead of throwing, and nothing is noted as wanted.
    const std::optional<std::string> folder = images.peek();
    if (folder) {
        if (auto served = image_thumb_make(vault, images, req.key, req.thumb, req.anim)) {
            SchemeResponse r;
            r.status = 200;
            r.content_type = std::move(served->mime);
            r.body = std::move(served->bytes);
            common_headers(r, "max-age=300");
            return r;
        }
        if (wanted) wanted(req.key);
    }
    SchemeResponse r;
    // A missing theme background fails visibly with a 404; other keys get the placeholder with
    // status 200, so the image load succeeds.
    if (req.key.starts_with("theme_bg_")) {
        r.status = 404;
    } else {
        r.status = 200;
        r.content_type = "image/webp";
        r.body = placeholder_picture();
    }
    // Not cached, unlike a served picture's five minutes, so a picture that arrives later shows on
    // the next load.
    common_headers(r, "no-store");
    return r;
}

void image_scheme_handle(const ImagesDir& images, const vault::Vault& vault, const platform::SchemeRequest& request,
                         const platform::SchemeResponder& respond,
                         const WantedPictureNote& wanted) {
    SchemeResponse response;
    try {
        response = image_scheme_response(images, vault, request, wanted);
    } catch (const std::exception&) {
        response = SchemeResponse{500, "", {}, {}};
    }
    // Outside the try block, so an exception from `respond` itself cannot lead to a second answer.
    respond(std::move(response));
}

platform::SchemeHandler image_scheme_handler(const ImagesDir& images, const vault::Vault& vault,
                                             WantedPictureNote wanted) {
    // `images` and `vault` are held by reference and must outlive the handler; `wanted` is moved
    // into it.
    return [&images, &vault, wanted = std::move(wanted)](const platform::SchemeRequest& request,
                                                                platform::SchemeResponder respond) {
        image_scheme_handle(images, vault, request, respond, wanted);
    };
}

}  // namespace ovik::media
