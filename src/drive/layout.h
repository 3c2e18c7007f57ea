// The on-disk layout under a drive root, and the filesystem numbers the
// drive layer tells apart.
//
// A drive root is a directory named ".talvo-drive": /srv/.talvo-drive, and
// V/.srv/.talvo-drive on each further volume V. Below it, personal drives
// live in "homes"/<user>, shared drives directly under the root; each drive
// holds ".data" (the user's files), ".uploads" and ".trashcan". The root's
// own areas are ".snapshot" (and ".snapshot/homes"), ".trashcan" (and
// ".trashcan/homes"), ".deleted" (deferred deletion) and ".temp" (staging).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace vsk::drive {

inline constexpr std::string_view kRootName = ".talvo-drive";
// The root the account handlers use when a request names none.
inline constexpr std::string_view kDefaultRoot = "/srv/.talvo-drive";
// Appended to a volume's mount point to reach its drive root.
inline constexpr std::string_view kVolumeRootSuffix = "/.srv/.talvo-drive";
// Where the command line looks for volumes by default.
inline constexpr std::string_view kDefaultDrivesRoot = "/volume";

// Areas of the drive root.
inline constexpr std::string_view kHomes = "homes";
inline constexpr std::string_view kSnapshot = ".snapshot";
inline constexpr std::string_view kTrashcan = ".trashcan";
inline constexpr std::string_view kDeleted = ".deleted";
inline constexpr std::string_view kTemp = ".temp";
// ZFS only: encrypted drives and their snapshot area.
inline constexpr std::string_view kEncryptionDrive = ".encryption_drive";

// Inside each drive (kTrashcan is the drive's own recycle area there).
inline constexpr std::string_view kData = ".data";
inline constexpr std::string_view kUploads = ".uploads";
// Btrfs drives with encryption: the plain and the encrypted trees.
inline constexpr std::string_view kUnencrypted = ".unencrypted";
inline constexpr std::string_view kEncrypted = ".encrypted";

// The appliance's service account and group, owner of the drive internals.
inline constexpr std::string_view kServiceUser = "talvo-drive";
inline constexpr std::string_view kServiceGroup = "talvo-drive";

// Every directory the workspace check makes (homes, .snapshot, .trashcan,
// .deleted, .temp and their homes areas), and a drive's snapshot directory.
inline constexpr mode_t kWorkspaceDirMode = 0770;
inline constexpr mode_t kSnapshotDirMode = 0770;
// A drive's own directories.
inline constexpr mode_t kDataMode = 0770;
inline constexpr mode_t kUploadsMode = 0700;
inline constexpr mode_t kDriveTrashcanMode = 0770;
// What a staging drive is given recursively before its directories are made.
inline constexpr mode_t kStagingMode = 0750;

// statfs type numbers.
inline constexpr std::int64_t kBtrfsMagic = 0x9123683e;
inline constexpr std::int64_t kZfsMagic = 0x2fc12fc1;
inline constexpr std::int64_t kEcryptfsMagic = 0xf15f;

}  // namespace vsk::drive
