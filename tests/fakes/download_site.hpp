#pragma once
// A loopback stand-in for a program's download site: "/download/OllamaSetup.exe" answers the
// file the test set (with or without a declared length, or cut short of it), and the file's
// SHA-256 at "/download/OllamaSetup.exe.sha256" (right, wrong or missing). Redirect chains
// lead there: "/hop/{n}" redirects to "/hop/{n-1}", "/hop/0" to the file.
#include <mutex>
#include <optional>
#include <string>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

struct SiteFile {
    std::string bytes = "installer";
    bool declare_length = true;
    std::size_t cut_after = std::string::npos;  // send only this many bytes of a declared body
    enum class Digest { Good, Wrong, Missing } digest = Digest::Good;
};

class DownloadSite {
public:
    DownloadSite();
    std::string origin() const { return http_.base_url(); }
    // The site's redirecting origin: "{origin}/hop/{n}" so that n redirects come before the file.
    std::string hops(int n) const { return origin() + "/hop/" + std::to_string(n); }
    void set_file(SiteFile file);
    std::vector<ReceivedRequest> requests() const { return http_.requests(); }

private:
    mutable std::mutex m_;
    SiteFile file_;
    HttpServer http_;
};

}  // namespace ovik::fakes
