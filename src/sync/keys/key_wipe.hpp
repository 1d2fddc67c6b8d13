#pragma once
// Wipes a key copy when the scope ends, however it ends.
#include "core/crypto.hpp"

namespace ovik::sync {

class KeyWipe {
public:
    explicit KeyWipe(core::Key& key) : key_(key) {}
    ~KeyWipe() { core::wipe(key_); }
    KeyWipe(const KeyWipe&) = delete;
    KeyWipe& operator=(const KeyWipe&) = delete;

private:
    core::Key& key_;
};

}  // namespace ovik::sync
