/*
 * Builds yescrypt password hashes. RandomBytes fills a 16-byte salt from getrandom, Yescrypt turns
 * it into a setting string with crypt_gensalt_rn and hashes through Crypt, and Crypt wraps
 * crypt_rn with a heap-allocated work area per call.
 */
#include "accounts/yescrypt.h"

#include <crypt.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>

namespace vsk::accounts {

namespace {

constexpr std::string_view kYescryptPrefix = "$y$";
// 128 bits, what the library itself takes when asked for a salt.
constexpr size_t kSaltBytes = 16;

Result<std::array<char, kSaltBytes>> RandomBytes() {
  std::array<char, kSaltBytes> bytes;
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop keeps
  // filling from the first unfilled byte and retries on EINTR.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

std::string Crypt(std::string_view key, std::string_view setting) {
  const std::string key_text(key), setting_text(setting);
  // crypt_data is 32 KiB: too much for a worker thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_rn(key_text.c_str(), setting_text.c_str(), data.get(), sizeof *data);
  return hash ? std::string(hash) : std::string();
}

Result<std::string> Yescrypt(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return fail("password holds a NUL byte");
  const auto bytes = TRY(RandomBytes());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // Count 0: the library's default cost for the method.
  if (!::crypt_gensalt_rn(kYescryptPrefix.data(), 0, bytes.data(), static_cast<int>(bytes.size()),
                          setting.data(), static_cast<int>(setting.size())))
    return fail(Error::from_errno("crypt_gensalt", errno));
  std::string hash = Crypt(password, setting.data());
  // Any answer without the yescrypt prefix, the empty one from Crypt included, is refused; errno
  // is reported only when the hash is empty and errno is set, EINVAL otherwise.
  if (!hash.starts_with(kYescryptPrefix))
    return fail(Error::from_errno("crypt", hash.empty() && errno ? errno : EINVAL));
  return hash;
}

}  // namespace vsk::accounts
