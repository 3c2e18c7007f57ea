// Password hashing for the shadow tools, which take ready hashes.
//
// Reentrant: every call hashes in a buffer of its own (crypt_rn), so
// concurrent requests need no lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vsk::accounts {

// The C library's crypt of key with setting (method, parameters and salt);
// the empty text when the library gives no answer (an unknown method, a bad
// salt, a key too long).
std::string Crypt(std::string_view key, std::string_view setting);

// The complete crypt string of password as /etc/shadow stores it:
// "$y$j9T$" (yescrypt at the library's default cost), a salt from 16 bytes
// of getrandom(2), "$", the hash.
// Errors: "getrandom: ...", "crypt_gensalt: ...", "crypt: ..." (a result
// that is not a yescrypt string is never handed out), "password holds a NUL
// byte" (crypt would hash only the part before it).
[[nodiscard]] Result<std::string> Yescrypt(std::string_view password);

}  // namespace vsk::accounts
