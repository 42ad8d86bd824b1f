// Files that hold key material: written whole or not at all, and readable
// only by those meant to read them from the moment they exist (the data goes
// to a new file created with its final permissions, which is then renamed
// into place).
//
//   auto r = platform::writeKeyFile(platform::keyFileDir(KeyScope::User) + "/key-shares.json",
//                                   text.span(), KeyScope::User, /*replace=*/false);
//   if (!r) fail(r.error().message());     // "…/key-shares.json exists", say
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace velora::platform {

// Who reads a key file. On POSIX, User is the calling user alone (mode 0600)
// in the user's configuration folder, and Machine is every local user (mode
// 0644, written by root) in /etc/velora-helper, for helpers that run as each
// user. On Windows both are the machine's folder under ProgramData with a
// protected ACL: SYSTEM and Administrators full control, the local Users group
// read, since the service runs as SYSTEM and the tray as the user.
enum class KeyScope { User, Machine };

// The folder that holds provisioned files of that scope.
std::string keyFileDir(KeyScope scope);

// Writes `data` to `path` with the scope's permissions, creating missing
// folders. An existing file is an error unless `replace` is set; it is never
// left half-written either way.
Result<void> writeKeyFile(const std::string& path, std::span<const std::uint8_t> data, KeyScope scope, bool replace);

}  // namespace velora::platform
