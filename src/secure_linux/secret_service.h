// The secret store's platform half on Linux: the desktop Secret Service
// (org.freedesktop.secrets) through libsecret, one item per key, each call under a time
// limit.
//
//   auto store = Open(config::DataDir());   // Result<std::shared_ptr<Store>>
//   (*store)->Backend();                     // "secret-service+file"
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "secure/secure.h"

namespace ruvo::secure {

// The Secret Service protector of this desktop session.
std::unique_ptr<SecretProtector> NewSecretServiceProtector();

// The secret store of the window process on `dir`: the file store of record mirrored
// into the Secret Service (OpenWith with NewSecretServiceProtector).
Result<std::shared_ptr<Store>> Open(const std::string& dir);

}  // namespace ruvo::secure
