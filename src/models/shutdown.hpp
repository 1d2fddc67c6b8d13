#pragma once
#include "models/download_flags.hpp"
#include "models/native_fetch.hpp"

namespace ovik::models {

class KcppServer;

// The program is closing: stops the managed model server, cancels running downloads and ends
// running provider requests, so the runtime's tasks finish instead of holding up the exit.
void models_shutdown(KcppServer& kcpp, DownloadJobs& downloads, NativeFetchRegistry& fetches);

}  // namespace ovik::models
