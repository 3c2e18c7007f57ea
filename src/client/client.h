// Client library for the configuration daemon.
//
// One Client holds one connection; any number of threads may call it at once.
// Each request gets a fresh random id and its reply is routed back by id, so
// replies may arrive in any order. A lost connection is redialled on the next
// request (every time, not only the first); after Close every request fails
// with kClientClosed.
//
// Errors: kServiceUnavailable when no usable connection can be had,
// kClientClosed when the client was closed or the connection closed while a
// request waited, kConnectionReset when Close raced with Dial or Close, and
// for a reply whose status is neither 200 nor 204 an error whose text is the
// status name ("STATUS_CODE_UNAUTHORIZED"), returned together with the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "codec/proto.h"

namespace vsk::client {

inline const Sentinel kServiceUnavailable{"STATUS_CODE_SERVICE_UNAVAILABLE"};
inline const Sentinel kClientClosed{"STATUS_CODE_CLIENT_CLOSED_REQUEST"};
inline const Sentinel kConnectionReset{"connection is reset"};

class Connection;

// The event loops that all connections of a process are served by.
class EventManager {
 public:
  // NewEventManager: creates and starts the loops (one per core).
  static Result<std::shared_ptr<EventManager>> New();
  ~EventManager();
  // Dials "unix" addresses; a name starting with "@" is abstract.
  Result<std::shared_ptr<Connection>> Dial(const std::string& network, const std::string& addr);
  void Stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit EventManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of one request: the reply if one arrived, and the error if any.
// Both are set when the daemon answered with a non-success status.
struct Answer {
  std::optional<pb::Reply> reply;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

class Client {
 public:
  // NewClient: the client is returned even when dialling failed (its first
  // request then redials); the dial error comes back beside it.
  static std::pair<std::unique_ptr<Client>, Result<>> New(std::shared_ptr<EventManager> manager,
                                                          std::string network, std::string addr);
  ~Client();

  Result<> Dial();
  Result<> Close();
  Answer Send(const pb::Request& request);

  // Typed calls: one operation each.
  Result<std::pair<int64_t, int64_t>> DFree(const std::string& mount);
  Result<std::optional<pb::NFSExportfsResult>> NFSExportConfigRegen();
  Result<std::string> ServiceState(const std::string& unit);
  Result<> UserDel(const std::string& username);
  Result<> UserPasswd(const std::string& username, const std::string& password);
  Result<> DriveRename(const std::string& source, const std::string& target);
  Result<> DriveQuotaSet(const std::string& path, const std::string& limit);
  Result<> DriveBackup(const std::string& path);
  Result<> DriveRestore(const std::string& path);
  Result<> DriveWorkspaceClose(const std::string& path);
  Result<> DriveBindMount(const std::string& source_dir, const std::string& mount_point);
  Result<> DriveEcryptfsUnmount(const std::string& mount_point);
  Result<> DriveEncryptionLock(const std::string& path);
  Result<> DrivePropSet(const std::string& path, const pb::Prop& prop);
  Result<> SambaActivate();
  Result<> SambaDeactivate();
  Result<> SambaStart();
  Result<> SambaStop();
  Result<> SambaReload();
  Result<> SambaRestart();
  Result<> SambaAdminAdd(const std::string& username);
  Result<> SambaAdminDel(const std::string& username);
  Result<> SambaUserOn(const std::string& username);
  Result<> SambaUserOff(const std::string& username);
  Result<> SambaShareUpdate(const std::string& uuid, const std::string& payload_path);
  Result<> SambaShareDelete(const std::string& uuid);
  Result<> SambaShareRegen();
  Result<> SambaShadowShareDelete(const std::string& name);
  Result<> SambaShadowShareRegen();
  Result<> SambaUserShareDelete(const std::string& username);
  Result<> SambaUserShareRegen();
  Result<> SambaADDisable(const std::string& username, const std::string& password);
  Result<> ActivateTimeMachine();
  Result<> DeactivateTimeMachine();
  Result<> ActivateSambaRecyclePersonalDrive();
  Result<> DeactivateSambaRecyclePersonalDrive();
  Result<> NFSActivate();
  Result<> NFSDeactivate();
  Result<> RsyncUserAdd(const std::string& username, const std::string& password);
  Result<> RsyncUserDel(const std::string& username);
  Result<> RsyncUserPasswd(const std::string& username, const std::string& password);
  Result<> RsyncConfigReplaceAll(const std::string& content);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vsk::client
