/*
 * Serves one configurable file, its SHA-256 text and a chain of redirects to it. Handlers copy
 * file_ under m_ and work on the copy, so set_file during a transfer affects later requests only.
 */
#include "fakes/download_site.hpp"

#include "fakes/code_host.hpp"

namespace ovik::fakes {

DownloadSite::DownloadSite() {
    http_.route("GET", "/download/OllamaSetup.exe", [this](const ReceivedRequest&, HttpReply& reply) {
        SiteFile f;
        {
            std::lock_guard lock(m_);
            f = file_;
        }
        if (!f.declare_length) {
            reply.start(200, {{"Content-Type", "application/octet-stream"}});
            for (std::size_t i = 0; i < f.bytes.size(); i += 65536)
                if (!reply.write(std::string_view(f.bytes).substr(i, 65536))) return;
            return reply.finish();
        }
        reply.start(200, {{"Content-Type", "application/octet-stream"}}, f.bytes.size());
        // The default cut_after is npos, so the whole file is sent. With 100000 bytes cut after
        // 70000, chunks of 65536 and 4464 go out, then the reply is aborted short of its declared
        // length.
        const std::size_t n = std::min(f.cut_after, f.bytes.size());
        for (std::size_t i = 0; i < n; i += 65536)
            if (!reply.write(std::string_view(f.bytes).substr(i, std::min<std::size_t>(65536, n - i)))) return;
        if (n < f.bytes.size()) return reply.abort();
        reply.finish();
    });
    http_.route("GET", "/download/OllamaSetup.exe.sha256", [this](const ReceivedRequest&, HttpReply& reply) {
        SiteFile f;
        {
            std::lock_guard lock(m_);
            f = file_;
        }
        if (f.digest == SiteFile::Digest::Missing) return reply.respond(404, "not found");
        // The digest covers all the bytes, even when cut_after shortens the download.
        std::string hex = sha256_hex(f.bytes);
        // Changing one digit gives a digest that is still well formed but cannot match.
        if (f.digest == SiteFile::Digest::Wrong) hex[0] = hex[0] == '0' ? '1' : '0';
        reply.respond(200, hex + "  OllamaSetup.exe\n");
    });
    // Only hops 0 to 12 are registered. "/hop/2" answers 302 to "/hop/1", then "/hop/0", then the
    // file.
    for (int n = 0; n <= 12; ++n) {
        http_.route("GET", "/hop/" + std::to_string(n), [n](const ReceivedRequest&, HttpReply& reply) {
            const std::string next = n == 0 ? "/download/OllamaSetup.exe" : "/hop/" + std::to_string(n - 1);
            reply.respond(302, "", {{"Location", next}});
        });
    }
}

void DownloadSite::set_file(SiteFile file) {
    std::lock_guard lock(m_);
    file_ = std::move(file);
}

}  // namespace ovik::fakes
