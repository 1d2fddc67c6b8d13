#include "models/shutdown.hpp"

#include "models/download_flags.hpp"
#include "models/koboldcpp_server.hpp"
#include "models/native_fetch.hpp"

namespace ovik::models {

void models_shutdown(KcppServer& kcpp) {
    koboldcpp_shutdown(kcpp);
    engine_download_flags().cancel.store(true);
    model_download_flags().cancel.store(true);
    native_fetch_registry().clear();
}

}  // namespace ovik::models
