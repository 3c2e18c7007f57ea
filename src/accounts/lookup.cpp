#include "accounts/lookup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace vsk::accounts {
namespace {

// The reentrant lookups want a caller buffer of unknown size: start from what
// sysconf suggests and double on ERANGE (a group with thousands of members
// does not fit the suggestion). The cap stops a broken NSS module that keeps
// answering ERANGE.
constexpr size_t kMaxBuffer = size_t{1} << 24;

size_t InitialBuffer(int name) {
  long hint = ::sysconf(name);
  return hint > 0 ? static_cast<size_t>(hint) : 1024;
}

// Runs one *_r lookup with growing buffers. call(buf, size, &found) returns
// the function's own result (an errno value, 0 on success); found stays null
// when the database holds no such entry. Some NSS modules report "not found"
// as ENOENT, ESRCH, EBADF or EPERM instead of a null result (getpwnam_r(3)),
// so those count as "not found" too.
template <typename Entry, typename Call, typename Make>
auto LookupWith(int size_name, Call call, Make make, std::string what, const Sentinel& unknown)
    -> Result<decltype(make(std::declval<const Entry&>(), std::string_view()))> {
  std::string buf(InitialBuffer(size_name), '\0');
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int rc = call(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return make(*found, std::string_view(buf));
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
      return fail(Error(unknown).wrap(std::move(what)));
    return fail(Error::from_errno(std::move(what), rc));
  }
}

// The display name is the first comma-separated part of the GECOS field.
std::string DisplayName(const char* gecos) {
  std::string_view all = gecos ? gecos : "";
  return std::string(all.substr(0, all.find(',')));
}

User MakeUser(const passwd& pw, std::string_view /*buffer*/) {
  return User{
      .username = pw.pw_name ? pw.pw_name : "",
      .uid = std::to_string(pw.pw_uid),
      .gid = std::to_string(pw.pw_gid),
      .name = DisplayName(pw.pw_gecos),
      .home_dir = pw.pw_dir ? pw.pw_dir : "",
  };
}

Group MakeGroup(const group& gr, std::string_view /*buffer*/) {
  return Group{.name = gr.gr_name ? gr.gr_name : "", .gid = std::to_string(gr.gr_gid)};
}

}  // namespace

Result<User> Lookup(const std::string& name) {
  return LookupWith<passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [&](passwd* pw, char* buf, size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), pw, buf, size, found);
      },
      MakeUser, "user " + name, kUnknownUser);
}

Result<User> LookupId(uid_t uid) {
  return LookupWith<passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [&](passwd* pw, char* buf, size_t size, passwd** found) {
        return ::getpwuid_r(uid, pw, buf, size, found);
      },
      MakeUser, fmt::format("user {}", uid), kUnknownUser);
}

Result<Group> LookupGroup(const std::string& name) {
  return LookupWith<group>(
      _SC_GETGR_R_SIZE_MAX,
      [&](group* gr, char* buf, size_t size, group** found) {
        return ::getgrnam_r(name.c_str(), gr, buf, size, found);
      },
      MakeGroup, "group " + name, kUnknownGroup);
}

Result<std::vector<std::string>> GroupIds(const User& user) {
  // The primary group is passed in as a number; a user record from Lookup
  // always has a decimal one.
  gid_t primary = 0;
  {
    std::string_view text = user.gid;
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("group list of {}: invalid primary group id {:?}", user.username, user.gid);
    unsigned long long value = std::stoull(user.gid);
    if (value > std::numeric_limits<gid_t>::max())
      return fail("group list of {}: invalid primary group id {:?}", user.username, user.gid);
    primary = static_cast<gid_t>(value);
  }

  // getgrouplist writes at most *count ids and answers -1 with the real count
  // in *count when that is too few; the count can grow between two calls, so
  // loop rather than trust one retry.
  int count = 32;
  std::vector<gid_t> ids;
  for (;;) {
    ids.resize(static_cast<size_t>(count));
    int asked = count;
    if (::getgrouplist(user.username.c_str(), primary, ids.data(), &count) >= 0) break;
    if (count <= asked) count = asked * 2;
    if (static_cast<size_t>(count) > kMaxBuffer)
      return fail("group list of {}: too many groups", user.username);
  }
  ids.resize(static_cast<size_t>(count));

  std::vector<std::string> out;
  out.reserve(ids.size());
  for (gid_t id : ids) {
    std::string text = std::to_string(id);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace vsk::accounts
