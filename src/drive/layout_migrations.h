// The steps that convert a drive root R from the layout of an older release
// to the current one and back. R's layout version lives in its extended
// attribute "trusted.talvo-drive.version" (an xattr store of the migration
// framework); the workspace initialisation of the drive managers and the
// `migrate` command run these steps.
//
// Each step takes the drive options the caller passes to Migrate and reads
// Path (R), User and Group (owner of what it creates) from them.
//
//   1.8.0   nothing either way
//   2.0.0   up: R/.snapshot, R/.snapshot/homes, R/.temp and a snapshot
//           directory per drive (user:group, 0770, only where missing);
//           down: R/.temp removed recursively
//   2.2.0   up: every level-2 qgroup removed; down: qgroups 2/100
//           (personal drives), 2/101 (shared drives) and 2/102 (every
//           level-0 group left without a parent) restored
//   2.4.0   up: missing R/.snapshot/homes/<user> made (owner <user>)
//   2.7.0   drives get mode 0750 (down: 0550)
//   2.14.0  up: homes of uid > 999 (but not 65534) in /etc/passwd point at
//           R/homes/<name>
//
// Processes: /bin/btrfs (2.2.0), /bin/chown (directories made). Files:
// below R; /etc/passwd and /etc/passwd- (2.14.0), rewritten under the
// accounts lock and the shadow suite's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drive/options.h"
#include "migrate/migrator.h"

namespace vsk::drive {

using LayoutMigration = migrate::Migration<std::vector<Option>>;
using LayoutMigrator = migrate::Migrator<std::vector<Option>>;

// The account file the 2.14.0 step rewrites, and its backup.
inline constexpr char kPasswdFile[] = "/etc/passwd";
inline constexpr char kPasswdBackup[] = "/etc/passwd-";

// Bottom, v1_8_0, v2_0_0, v2_2_0, v2_4_0, v2_7_0, v2_14_0, in this order.
migrate::Steps<std::vector<Option>> LayoutSteps();

// The framework's migrator over LayoutSteps(); callers pass WithTarget,
// WithXattrStore(R) and, where only upgrades may happen, WithOnlyUpgradeAllowed.
[[nodiscard]] Result<LayoutMigrator> NewLayoutMigrator(const std::vector<migrate::Option>& options);

// One line of /etc/passwd (line feed included, if any) as the 2.14.0 step
// rewrites it for drive root R: the home of a uid above 999 other than
// 65534 becomes R/homes/<name>; any other line, and a line with fewer than
// six fields or a uid that is no 32-bit integer, comes back unchanged.
std::string MoveHomeLine(std::string_view line, const std::string& root);

}  // namespace vsk::drive
