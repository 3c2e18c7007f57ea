#include "base/error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vsk {

std::string errno_text(int err) {
  char buf[128];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error Error::from_errno(std::string what, int err) {
  Error e(errno_text(err), err);
  return std::move(e).wrap(std::move(what));
}

Error Error::wrap(std::string context) && {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

Error Error::wrap(const Sentinel& s) && {
  Error outer(s);
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string Error::text() const {
  std::string out = what_;
  for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
    if (c->what_.empty()) continue;
    // No check for an empty out: an outermost empty message still leaves
    // its separator, as a "%v: %w" wrapping of an empty value does, and some
    // error texts of this program are exactly that (": invalid target").
    out += ": ";
    out += c->what_;
  }
  return out;
}

int Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_ != 0) return e->code_;
  return 0;
}

bool Is(const Error& err, const Sentinel& s) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->sentinel() == &s) return true;
  return false;
}

bool HasCode(const Error& err, int code) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->own_code() == code) return true;
  return false;
}

void must_failed(const char* expr, const Error& err) {
  std::fprintf(stderr, "MUST(%s) failed: %s\n", expr, err.text().c_str());
  std::abort();
}

}  // namespace vsk
