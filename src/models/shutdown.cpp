/*
 * Stops the server first, then flags both downloads to cancel and clears the registry of fetches.
 */
#include "models/shutdown.hpp"

#include "models/koboldcpp_server.hpp"

namespace ovik::models {

void models_shutdown(KcppServer& kcpp, DownloadJobs& downloads, NativeFetchRegistry& fetches) {
    koboldcpp_shutdown(kcpp);
    downloads.engine.cancel.store(true);
    downloads.model.cancel.store(true);
    fetches.clear();
}

}  // namespace ovik::models
