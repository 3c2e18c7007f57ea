// Where the schema version of a subject is kept between runs.
//
// Reading never fails: a store that is missing, unreadable or holds no
// version answers "0.0.0", the state in which nothing is recorded. Writing
// reports its error; the migrator decides whether it matters.
#pragma once

#include <string>

#include "base/error.h"
#include "base/semver.h"

namespace vsk::migrate {

// The extended attribute a drive root's layout version lives in.
inline constexpr char kVersionAttribute[] = "trusted.talvo-drive.version";

class Schemer {
 public:
  virtual ~Schemer() = default;
  virtual const std::string& Path() const = 0;
  virtual semver::Version Schema() const = 0;
  [[nodiscard]] virtual Result<> SetSchema(const semver::Version& version) = 0;
};

// A text file holding the version on one line. When the file has several
// lines, the last one decides. Writing truncates the file in place and
// fsyncs it; a created file gets mode 0600.
class FileSchemer final : public Schemer {
 public:
  explicit FileSchemer(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  semver::Version Schema() const override;
  Result<> SetSchema(const semver::Version& version) override;

 private:
  std::string path_;
};

// The kVersionAttribute extended attribute of a directory or file, holding
// the bare version text (no line feed, no terminating zero). Writing creates
// or replaces it; the "trusted." namespace needs CAP_SYS_ADMIN.
class XattrSchemer final : public Schemer {
 public:
  explicit XattrSchemer(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  semver::Version Schema() const override;
  Result<> SetSchema(const semver::Version& version) override;

 private:
  std::string path_;
};

}  // namespace vsk::migrate
