/*
 * Serves model files by giving the HTTP fake one GET route per file, and lists the paths requested
 * from that fake's own record. Also makes an address that refuses connections, for tests of a hub
 * that is down.
 */
#include "fakes/model_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovik::fakes {

void FakeModelHub::add_file(const std::string& repo, const std::string& encoded_path, std::string bytes) {
    server_.route("GET", "/" + repo + "/resolve/main/" + encoded_path,
                  [bytes = std::move(bytes)](const ReceivedRequest&, HttpReply& reply) {
                      reply.start(200, {{"Content-Type", "application/octet-stream"}}, bytes.size());
                      // Sent in pieces so that a client which leaves ends the transfer at the next
                      // failed write. For 600000 bytes the pieces are 262144, 262144 and 75712, as
                      // `substr` cuts the last one short; an empty file writes none.
                      constexpr std::size_t kPiece = 256 * 1024;
                      for (std::size_t off = 0; off < bytes.size(); off += kPiece)
                          if (!reply.write(std::string_view(bytes).substr(off, kPiece))) return;
                      reply.finish();
                  });
}

std::vector<std::string> FakeModelHub::requested() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    return out;
}

std::string unreachable_base() {
    // Bind a port and close it again: nothing listens there until the system hands it out anew.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system for a free one, and `getsockname` then fills in the port
    // chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

}  // namespace ovik::fakes
