/*
 * Decodes a JSON array of chat messages in order, passing objects and arrays to the record decoder
 * and refusing other element kinds.
 */
#include "remote/remote_vode.hpp"

namespace ovik::remote {

std::vector<RemoteMsg> remote_msgs_read(const nlohmann::json& elements) {
    std::vector<RemoteMsg> out;
    out.reserve(elements.size());
    for (const auto& e : elements) {
        if (!e.is_object() && !e.is_array()) ipc::type_mismatch(e, "struct RemoteMsg");
        out.push_back(ipc::decode_record<RemoteMsg>(e));
    }
    return out;
}

}  // namespace ovik::remote
