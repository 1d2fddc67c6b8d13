#pragma once
// Package and registry signatures use the one Ed25519 check of core.
#include "core/ed25519.hpp"

namespace ovik::extensions {

using core::ed25519_verify;

}  // namespace ovik::extensions
