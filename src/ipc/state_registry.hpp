#pragma once
// Managed state objects, looked up by type. Each state type names its key for error texts
// with a `static constexpr std::string_view state_key`.
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/error.hpp"

namespace ovik::ipc {

class StateRegistry {
public:
    template <class T>
    void manage(T& object) {
        auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), &object);
        if (!inserted) throw std::logic_error("state registered twice");
    }

    template <class T>
    T* find() const {
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second);
    }

    // The object of type T for command `cmd`, or the shell's state-not-managed text.
    template <class T>
    T& get(std::string_view cmd) const {
        if (T* p = find<T>()) return *p;
        throw Error("state not managed for field `" + std::string(T::state_key) + "` on command `" +
                    std::string(cmd) + "`. You must call `.manage()` before using this command");
    }

private:
    std::unordered_map<std::type_index, void*> objects_;
};

}  // namespace ovik::ipc
