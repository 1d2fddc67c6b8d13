#include "models/download_flags.hpp"

#include "core/error.hpp"

namespace ovik::models {

DownloadFlags& engine_download_flags() {
    static DownloadFlags f;
    return f;
}

DownloadFlags& model_download_flags() {
    static DownloadFlags f;
    return f;
}

BusyGuard download_busy_guard(std::atomic<bool>& flag) {
    if (flag.exchange(true)) throw Error("busy");
    return BusyGuard(flag);
}

}  // namespace ovik::models
