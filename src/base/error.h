// The one error type of the program and the Result that carries it.
//
// An Error has a message, an optional cause (so context can be added on the
// way up without losing what went wrong underneath), and the errno or exit
// status where there is one. Its text is the message, ": ", then the cause's
// text, like a chain of "%v: %w" wrappings; empty messages inside the chain
// are skipped, while an empty outermost one reads ": <cause>". Sentinels
// give errors an identity that survives wrapping: Is(err, kNotFound) looks
// through the whole chain.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vsk {

// A named error identity. Compared by address, so define each one once as an
// inline constant and build errors from it with Error(sentinel).
struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string what, int code = 0) : what_(std::move(what)), code_(code) {}
  explicit Error(const Sentinel& s) : what_(s.text), sentinel_(&s) {}

  // "what: strerror(err)" in the lower-case form the logs use; code() is err.
  static Error from_errno(std::string what, int err);
  // The error as cause of a new one carrying the given context.
  Error wrap(std::string context) &&;
  // A new error whose cause is this one, with its own sentinel and message.
  Error wrap(const Sentinel& s) &&;

  std::string text() const;
  const std::string& what() const { return what_; }
  // The errno or exit status recorded anywhere in the chain, outermost first.
  int code() const;
  // This link's own errno or exit status, 0 if none.
  int own_code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* sentinel() const { return sentinel_; }

 private:
  std::string what_;
  int code_ = 0;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// True if err or any of its causes was built from s.
bool Is(const Error& err, const Sentinel& s);
// True if err or any of its causes carries the given errno or exit status.
bool HasCode(const Error& err, int code);

// Lower-case strerror text ("no such file or directory").
std::string errno_text(int err);

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

}  // namespace vsk

template <>
struct fmt::formatter<vsk::Error> : fmt::formatter<std::string> {
  auto format(const vsk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};

// Propagates the error of a Result, else yields its value.
#define TRY(expr)                                                   \
  __extension__({                                                   \
    auto _try_result = (expr);                                      \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    *std::move(_try_result);                                        \
  })

// As TRY, wrapping the error with context first ("read smb.conf: " + cause).
#define TRY_CTX(expr, context)                                      \
  __extension__({                                                   \
    auto _try_result = (expr);                                      \
    if (!_try_result)                                               \
      return std::unexpected(std::move(_try_result).error().wrap(context)); \
    *std::move(_try_result);                                        \
  })

// For what cannot fail; aborts with the error text if it does.
#define MUST(expr)                                                  \
  __extension__({                                                   \
    auto _must_result = (expr);                                     \
    if (!_must_result) ::vsk::must_failed(#expr, _must_result.error()); \
    *std::move(_must_result);                                       \
  })

namespace vsk {
[[noreturn]] void must_failed(const char* expr, const Error& err);
}
