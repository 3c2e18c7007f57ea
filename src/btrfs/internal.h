// Shared by the files of this module only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "btrfs/btrfs.h"
#include "fs/options.h"

namespace vsk::btrfs::internal {

[[nodiscard]] Result<> CheckPath(const std::string& path);
[[nodiscard]] Result<> CheckQgroupId(const std::string& id);

// Commands whose standard output is parsed keep standard error apart, so a
// warning cannot land between the lines.
enum class Stderr { Combined, Separate };
[[nodiscard]] Result<process::Completed> Run(const std::vector<std::string>& args,
                                             Stderr stderr_mode = Stderr::Combined);
// Everything the command printed, led by how it died if it was killed.
std::string Output(const process::Completed& done);
// "<what>: <output>", with the exit status as code.
Error Failure(const std::string& what, const process::Completed& done);
// QgroupList on an applied record.
[[nodiscard]] Result<std::vector<Row>> QgroupList(const std::string& path, const fs::Options& o);
// Runs a command whose output matters only on failure.
[[nodiscard]] Result<> Simple(const std::string& what, const std::vector<std::string>& args);

}  // namespace vsk::btrfs::internal
