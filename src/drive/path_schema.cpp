/*
 * Derives the drive root's paths and back-end names from three inputs: the root path, the root
 * subvolume or dataset name, and a naming mode. Area paths (snapshot, trash, temp, deleted) come
 * from FeaturePath, which keeps a drive's place under the homes directory. In BtrfsPath mode
 * subvolume names follow the path directly. In ZfsBase64 mode each element is encoded with
 * EncodeDatasetElement, so a user-chosen name cannot add dataset levels. FindEligibleParent climbs
 * from a path to the nearest existing directory on a given filesystem type, and never goes above
 * the directory that bears the root's base name.
 */
#include "drive/path_schema.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <utility>
#include <vector>

#include "drive/layout.h"
#include "drive/path.h"

namespace vsk::drive {

// Packs every 3 input bytes into 4 symbols of 6 bits each, drawn from a 64-character alphabet that
// contains no '/', and adds no padding. A 1-byte tail gives 2 symbols and a 2-byte tail gives 3. A
// 4-byte element thus becomes 6 symbols, matching the reserve of (4*4+2)/3 = 6. An empty element
// yields "".
std::string EncodeDatasetElement(std::string_view element) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((element.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= element.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(element[i]);
    const auto b1 = static_cast<unsigned char>(element[i + 1]);
    const auto b2 = static_cast<unsigned char>(element[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 0x3f];
  }
  const size_t rest = element.size() - i;
  if (rest == 1) {
    const auto b0 = static_cast<unsigned char>(element[i]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[(b0 & 0x03) << 4];
  } else if (rest == 2) {
    const auto b0 = static_cast<unsigned char>(element[i]);
    const auto b1 = static_cast<unsigned char>(element[i + 1]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[(b1 & 0x0f) << 2];
  }
  return out;
}

std::string FeaturePath(std::string_view root, std::string_view feature, std::string_view x) {
  // Only one trailing slash is removed, and only the last element of x survives. If its parent's
  // base is kHomes, x = "R/<kHomes>/alice" gives root/feature/<kHomes>/alice. Otherwise "R/team"
  // gives root/feature/team.
  if (x.ends_with('/')) x.remove_suffix(1);
  const std::string name = path::Base(x);
  if (path::Base(path::Dir(x)) == kHomes) return path::Join(root, feature, kHomes, name);
  return path::Join(root, feature, name);
}

// home_ reads root_, so root_ must be declared before home_ in the class. With no user,
// PersonalDrive returns this string as built, without passing it through Clean.
DefaultPathSchema::DefaultPathSchema(std::string root, std::string root_subvolume,
                                     SubvolumeNaming naming)
    : root_(std::move(root)),
      home_(root_ + "/" + std::string(kHomes)),
      root_subvolume_(std::move(root_subvolume)),
      naming_(naming) {}

std::string DefaultPathSchema::PersonalDrive(const std::optional<std::string>& user) const {
  return user ? path::Join(home_, *user) : home_;
}

std::string DefaultPathSchema::SharedDrive(const std::optional<std::string>& name) const {
  return name ? path::Join(root_, *name) : root_;
}

std::string DefaultPathSchema::Snapshot(const std::optional<std::string>& x) const {
  return x ? FeaturePath(root_, kSnapshot, *x) : path::Join(root_, kSnapshot);
}

std::string DefaultPathSchema::Trashcan(const std::optional<std::string>& x) const {
  return x ? FeaturePath(root_, kTrashcan, *x) : path::Join(root_, kTrashcan);
}

std::string DefaultPathSchema::Temp(const std::optional<std::string>& x) const {
  return x ? FeaturePath(root_, kTemp, *x) : path::Join(root_, kTemp);
}

std::string DefaultPathSchema::Deleted(const std::optional<std::string>& x) const {
  return x ? FeaturePath(root_, kDeleted, *x) : path::Join(root_, kDeleted);
}

std::string DefaultPathSchema::PersonalSubvolumeName(const std::optional<std::string>& user) const {
  // Only the added elements are encoded, never root_subvolume_. The pieces are glued with a plain
  // "/" rather than Join, so the dataset name is not cleaned.
  if (naming_ == SubvolumeNaming::ZfsBase64) {
    std::string homes = root_subvolume_ + "/" + EncodeDatasetElement(kHomes);
    return user ? homes + "/" + EncodeDatasetElement(*user) : homes;
  }
  return user ? path::Join(root_subvolume_, kHomes, *user) : path::Join(root_subvolume_, kHomes);
}

std::string DefaultPathSchema::SharedSubvolumeName(const std::optional<std::string>& name) const {
  // With no name, the root subvolume itself serves as the shared drive's name in both modes.
  if (!name) return root_subvolume_;
  if (naming_ == SubvolumeNaming::ZfsBase64)
    return root_subvolume_ + "/" + EncodeDatasetElement(*name);
  return path::Join(root_subvolume_, *name);
}

std::string DefaultPathSchema::SubvolumeName(const std::string& p) const {
  std::string_view rest = p;
  // A path that does not start with root_ is kept whole and mapped below root_subvolume_.
  if (rest.starts_with(root_)) rest.remove_prefix(root_.size());
  if (naming_ == SubvolumeNaming::BtrfsPath) return path::Join(root_subvolume_, rest);
  std::string name = root_subvolume_;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty elements from leading, doubled or trailing slashes are skipped, so they add no encoded
    // empty levels. "." and ".." are encoded like any other name.
    if (element.empty()) continue;
    name = path::Join(name, EncodeDatasetElement(element));
  }
  return name;
}

std::string DefaultPathSchema::FindEligibleParent(const std::string& p, std::int64_t fstype) const {
  // The limit is the first prefix of p whose element equals the root's base name. For example,
  // root "/vol/data" and p "/mnt/data/homes/a" give the limit "/mnt/data". When no element
  // matches, p comes back unchanged.
  const std::string mark = path::Base(root_);
  std::string limit;
  bool found = false;
  size_t start = 0;
  while (!found) {
    size_t slash = p.find('/', start);
    size_t end = slash == std::string::npos ? p.size() : slash;
    if (std::string_view(p).substr(start, end - start) == mark) {
      limit = path::Clean(std::string_view(p).substr(0, end));
      found = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!found) return p;

  // Everything below keeps dir strictly below the limit, so each step up
  // ends at the limit at the latest, whatever ".." elements p held.
  auto below_limit = [&](const std::string& dir) {
    return dir != limit && path::IsWithin(dir, limit);
  };
  std::string dir = path::Clean(p);
  for (;;) {
    // The first climb reaches an existing directory. A missing entry or a non-directory is
    // replaced by its parent until stat reports a directory, or until the limit is reached, in
    // which case the limit is returned.
    if (!below_limit(dir)) return limit;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    dir = path::Dir(dir);
  }
  for (;;) {
    if (!below_limit(dir)) return limit;
    struct statfs sf{};
    // The second climb continues while the filesystem type differs. A statfs failure returns the
    // current directory rather than the limit.
    if (::statfs(dir.c_str(), &sf) != 0) return dir;
    if (static_cast<std::int64_t>(sf.f_type) == fstype) return dir;
    dir = path::Dir(dir);
  }
}

}  // namespace vsk::drive
