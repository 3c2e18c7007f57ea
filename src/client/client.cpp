/*
 * Talks to the daemon through one shared Connection that comes from an EventManager and is held in
 * an atomic slot. New and Dial install a connection. Send runs SendCore, which subscribes a
 * Requester, writes one frame and waits first for the write and then for the reply. When an
 * attempt ends in kServiceUnavailable, Redial installs a new connection, but only in place of the
 * one that failed, and Send tries again. Close sets close_itself and empties the slot; Send and
 * Redial both check that flag, so a closed client stays closed until Dial. Each typed call builds
 * one Request with its member, sends it and reduces the Answer to a Result.
 */
#include "client/client.h"

#include <atomic>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "client/connection.h"
#include "codec/operations.h"

namespace vsk::client {

namespace {

// A rooted path with empty, "." and ".." elements resolved lexically and no
// trailing slash: the form the daemon matches mount points against.
std::string CleanRooted(std::string_view path) {
  // Each part is a view into path. A ".." at the root is dropped, so "/a/./b/../c/" gives "/a/c"
  // and "/../x" gives "/x".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Covers input that resolves to nothing, such as "", "/" or "/a/..".
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// The mount path made absolute against the working directory; empty if the
// working directory cannot be had.
std::string AbsolutePath(const std::string& path) {
  // A relative path is joined to the working directory before cleaning. With cwd /srv, "share/.."
  // gives "/srv", and an empty path gives the working directory itself.
  if (!path.empty() && path[0] == '/') return CleanRooted(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return CleanRooted(cwd.native() + "/" + path);
}

pb::Request NewRequest(pb::Op op) {
  pb::Request request;
  request.set_op(op);
  return request;
}

// Keeps only the error and drops the reply body; typed calls with no result use it.
Result<> Outcome(Answer answer) {
  if (answer.error) return fail(std::move(*answer.error));
  return {};
}

}  // namespace

struct Client::Impl {
  Impl(std::shared_ptr<EventManager> m, std::string n, std::string a)
      : manager(std::move(m)), network(std::move(n)), addr(std::move(a)) {}

  // A null manager becomes an error instead of a dereference.
  Result<std::shared_ptr<Connection>> DialNew() {
    if (!manager) return fail("dial {} {}: no event manager", network, addr);
    return manager->Dial(network, addr);
  }

  Answer SendCore(const pb::Request& request, std::shared_ptr<Connection>& used);
  bool Redial(const std::shared_ptr<Connection>& failed);

  // Declared first so it outlives every connection of this client.
  std::shared_ptr<EventManager> manager;
  const std::string network;
  const std::string addr;
  // The atomic shared_ptr lets Send, Redial, Dial and Close swap the connection without a lock.
  // Null means there is no connection.
  std::atomic<std::shared_ptr<Connection>> conn;
  // Set by Close and cleared by Dial. While it is set, Send reports kClientClosed and Redial
  // leaves the client unconnected.
  std::atomic<bool> close_itself{false};
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes whatever connection is left and closes it, ignoring the result.
Client::~Client() {
  if (auto conn = impl_->conn.exchange(nullptr)) (void)conn->Close();
}

// The client is returned even when the first dial fails, paired with that error. Its slot then
// stays null, so the first Send gets kServiceUnavailable and goes through Redial.
std::pair<std::unique_ptr<Client>, Result<>> Client::New(std::shared_ptr<EventManager> manager,
                                                          std::string network, std::string addr) {
  std::unique_ptr<Client> client(
      new Client(std::make_unique<Impl>(std::move(manager), std::move(network), std::move(addr))));
  auto conn = client->impl_->DialNew();
  if (!conn) return {std::move(client), fail(std::move(conn).error())};
  client->impl_->conn.store(std::move(*conn));
  return {std::move(client), Result<>{}};
}

// The new connection is dialed before the swap, so a failed dial keeps the old one. Dial also
// clears close_itself, which reopens a closed client. Sends still running on the old connection
// fail once it is closed; Redial then sees the new one installed and retries on it.
Result<> Client::Dial() {
  auto fresh = TRY(impl_->DialNew());
  auto old = impl_->conn.exchange(std::move(fresh));
  impl_->close_itself.store(false);
  if (old) (void)old->Close();
  return {};
}

Result<> Client::Close() {
  // A second Close reports kClientClosed. If another thread swapped the slot between the load and
  // the exchange, the result is kConnectionReset. An empty slot gives kServiceUnavailable.
  if (impl_->close_itself.exchange(true)) return fail(Error(kClientClosed));
  auto current = impl_->conn.load();
  if (!impl_->conn.compare_exchange_strong(current, nullptr)) return fail(Error(kConnectionReset));
  if (!current) return fail(Error(kServiceUnavailable));
  return current->Close();
}

// used is set before any check, so Send can always tell Redial which connection the attempt was
// made on.
Answer Client::Impl::SendCore(const pb::Request& request, std::shared_ptr<Connection>& used) {
  used = conn.load();
  // Reported as kServiceUnavailable because that is the one error Send retries.
  if (!used || used->closed()) return {std::nullopt, Error(kServiceUnavailable)};
  auto requester = std::make_shared<Requester>();
  auto sub = used->Subscribe(requester);
  if (!sub) return {std::nullopt, std::move(sub).error()};
  log::Debug("req uuid {}", sub->text);
  // The guard removes the subscription on every return path below, including failed encodes and
  // writes.
  struct Unsubscribe {
    Connection& conn;
    const std::string& text;
    ~Unsubscribe() { conn.Unsubscribe(text); }
  } unsubscribe{*used, sub->text};

  std::string body;
  if (!request.SerializeToString(&body)) return {std::nullopt, Error("encode request")};
  std::string frame;
  // The header and the body are built in one buffer and handed to Write as a single frame.
  frame.reserve(codec::kHeaderSize + body.size());
  codec::AppendFrame(frame, sub->id, body);
  used->Write(std::move(frame), requester);
  // A write that fails on an already-closed connection is mapped to kServiceUnavailable, so it is
  // retried on a new one.
  if (auto written = requester->WaitWritten(); !written) {
    if (Is(written.error(), kUseOfClosed)) return {std::nullopt, Error(kServiceUnavailable)};
    return {std::nullopt, std::move(written).error()};
  }

  auto packet = requester->WaitReply();
  // No packet is reported as kClientClosed, which Send does not retry.
  if (!packet) return {std::nullopt, Error(kClientClosed)};
  pb::Reply reply;
  auto decoded = packet->Unmarshal(reply);
  if (log::Enabled(log::Level::Debug))
    log::Debug("reply uuid {} {}", sub->text, reply.ShortDebugString());
  Answer answer;
  int status = reply.status_code();
  // A non-success status wins over a decode error; the decode error is reported only when the
  // status is OK or NO_CONTENT. The reply is kept in both cases, so callers can still print what
  // came back.
  if (status != pb::STATUS_CODE_OK && status != pb::STATUS_CODE_NO_CONTENT)
    answer.error = Error(codec::StatusName(status));
  else if (!decoded)
    answer.error = std::move(decoded).error();
  answer.reply = std::move(reply);
  return answer;
}

// Replaces the connection an attempt failed on. Only that connection is
// replaced: when several callers find the same connection gone at once, the
// first redial serves them all, instead of each new connection closing the
// one another caller has just started to use.
bool Client::Impl::Redial(const std::shared_ptr<Connection>& failed) {
  // If another open connection is already installed, some other caller has redialed, so this
  // caller just retries.
  auto current = conn.load();
  if (current && current != failed && !current->closed()) return true;
  auto fresh = DialNew();
  if (!fresh) {
    log::Debug("redial {} {}: {}", network, addr, fresh.error());
    return false;
  }
  auto expected = failed;
  // The compare-exchange succeeds only while the failed connection is still installed (null
  // included, as after a failed New).
  if (!conn.compare_exchange_strong(expected, *fresh)) {
    // Someone else replaced it first (a redial, Dial or Close): keep theirs.
    (void)(*fresh)->Close();
    return true;
  }
  if (failed) (void)failed->Close();
  // A Close that came in meanwhile wins: do not leave the client connected.
  if (close_itself.load()) {
    auto mine = *fresh;
    // The slot is cleared only if it still holds this connection, so a later Dial's connection is
    // left alone.
    if (conn.compare_exchange_strong(mine, nullptr)) (void)(*fresh)->Close();
  }
  return true;
}

// Retries only on kServiceUnavailable, and only while Redial reports a usable connection; a failed
// dial ends the loop with the last answer. A Close seen after any attempt overrides that attempt's
// result.
Answer Client::Send(const pb::Request& request) {
  for (;;) {
    std::shared_ptr<Connection> used;
    Answer answer = impl_->SendCore(request, used);
    if (impl_->close_itself.load()) {
      answer.error = Error(kClientClosed);
      return answer;
    }
    if (answer.ok() || !Is(*answer.error, kServiceUnavailable)) return answer;
    if (!impl_->Redial(used)) return answer;
  }
}

// ---- Typed calls ----

Result<std::pair<int64_t, int64_t>> Client::DFree(const std::string& mount) {
  // The mount is sent absolute and cleaned. A reply with no dfree member reads as 0 0, the same as
  // an empty disk.
  auto request = NewRequest(pb::OP_DISK_FREE);
  request.mutable_dfree()->set_mount(AbsolutePath(mount));
  auto answer = Send(request);
  if (answer.error) return fail(std::move(*answer.error));
  if (!answer.reply || !answer.reply->has_dfree()) return std::pair<int64_t, int64_t>{0, 0};
  return std::pair<int64_t, int64_t>{answer.reply->dfree().total(), answer.reply->dfree().avail()};
}

Result<std::optional<pb::NFSExportfsResult>> Client::NFSExportConfigRegen() {
  auto answer = Send(NewRequest(pb::OP_NFS_EXPORT_CONFIG_REGEN));
  if (answer.error) return fail(std::move(*answer.error));
  // A success with no result member is an empty optional, not an error.
  if (!answer.reply || !answer.reply->has_nfs_exportfs_result())
    return std::optional<pb::NFSExportfsResult>{};
  return std::optional<pb::NFSExportfsResult>{answer.reply->nfs_exportfs_result()};
}

Result<std::string> Client::ServiceState(const std::string& unit) {
  auto request = NewRequest(pb::OP_LINUX_SERVICESTATE);
  request.mutable_service_state()->set_service(unit);
  auto answer = Send(request);
  if (answer.error) return fail(std::move(*answer.error));
  // With no reply this is an empty string. A reply without the member yields the default state
  // string.
  if (!answer.reply) return std::string();
  return answer.reply->service_state().state();
}

// Each typed call below follows one pattern: set the op, fill that op's request member, send, and
// keep only the error.
Result<> Client::UserDel(const std::string& username) {
  auto request = NewRequest(pb::OP_LINUX_USERDEL);
  request.mutable_user_del()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::UserPasswd(const std::string& username, const std::string& password) {
  auto request = NewRequest(pb::OP_LINUX_USERPASSWD);
  auto* m = request.mutable_user_passwd();
  m->set_username(username);
  m->set_password(password);
  return Outcome(Send(request));
}

Result<> Client::DriveRename(const std::string& source, const std::string& target) {
  auto request = NewRequest(pb::OP_DRIVE_RENAME);
  auto* m = request.mutable_drive_rename();
  m->set_source(source);
  m->set_target(target);
  return Outcome(Send(request));
}

Result<> Client::DriveQuotaSet(const std::string& path, const std::string& limit) {
  auto request = NewRequest(pb::OP_DRIVE_QUOTA_SET);
  auto* m = request.mutable_drive_quota_set();
  m->set_path(path);
  m->set_limit(limit);
  return Outcome(Send(request));
}

Result<> Client::DriveBackup(const std::string& path) {
  auto request = NewRequest(pb::OP_DRIVE_BACKUP);
  request.mutable_drive_backup()->set_path(path);
  return Outcome(Send(request));
}

Result<> Client::DriveRestore(const std::string& path) {
  auto request = NewRequest(pb::OP_DRIVE_RESTORE);
  request.mutable_drive_restore()->set_path(path);
  return Outcome(Send(request));
}

Result<> Client::DriveWorkspaceClose(const std::string& path) {
  auto request = NewRequest(pb::OP_DRIVE_WORKSPACE_CLOSE);
  request.mutable_drive_workspace_close()->set_path(path);
  return Outcome(Send(request));
}

Result<> Client::DriveBindMount(const std::string& source_dir, const std::string& mount_point) {
  auto request = NewRequest(pb::OP_DRIVE_BIND_MOUNT);
  auto* m = request.mutable_drive_bind_mount();
  m->set_source_dir(source_dir);
  m->set_mount_point(mount_point);
  return Outcome(Send(request));
}

Result<> Client::DriveEcryptfsUnmount(const std::string& mount_point) {
  auto request = NewRequest(pb::OP_DRIVE_ECRYPTFS_UNMOUNT);
  request.mutable_drive_ecryptfs_unmount()->set_mount_point(mount_point);
  return Outcome(Send(request));
}

Result<> Client::DriveEncryptionLock(const std::string& path) {
  auto request = NewRequest(pb::OP_DRIVE_ENCRYPTION_LOCK);
  request.mutable_drive_encryption_lock()->set_path(path);
  return Outcome(Send(request));
}

// The whole Prop message is copied into the request.
Result<> Client::DrivePropSet(const std::string& path, const pb::Prop& prop) {
  auto request = NewRequest(pb::OP_DRIVE_PROP_SET);
  auto* m = request.mutable_drive_prop_set();
  m->set_path(path);
  *m->mutable_prop() = prop;
  return Outcome(Send(request));
}

// These operations carry no request member; the op alone is sent.
Result<> Client::SambaActivate() { return Outcome(Send(NewRequest(pb::OP_SAMBA_ACTIVATE))); }
Result<> Client::SambaDeactivate() { return Outcome(Send(NewRequest(pb::OP_SAMBA_DEACTIVATE))); }
Result<> Client::SambaStart() { return Outcome(Send(NewRequest(pb::OP_SAMBA_START))); }
Result<> Client::SambaStop() { return Outcome(Send(NewRequest(pb::OP_SAMBA_STOP))); }
Result<> Client::SambaReload() { return Outcome(Send(NewRequest(pb::OP_SAMBA_RELOAD))); }
Result<> Client::SambaRestart() { return Outcome(Send(NewRequest(pb::OP_SAMBA_RESTART))); }

Result<> Client::SambaAdminAdd(const std::string& username) {
  auto request = NewRequest(pb::OP_SAMBA_ADMINADD);
  request.mutable_samba_admin_add()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::SambaAdminDel(const std::string& username) {
  auto request = NewRequest(pb::OP_SAMBA_ADMINDEL);
  request.mutable_samba_admin_delete()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::SambaUserOn(const std::string& username) {
  auto request = NewRequest(pb::OP_SAMBA_USERON);
  request.mutable_user_on()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::SambaUserOff(const std::string& username) {
  auto request = NewRequest(pb::OP_SAMBA_USEROFF);
  request.mutable_user_off()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::SambaShareUpdate(const std::string& uuid, const std::string& payload_path) {
  auto request = NewRequest(pb::OP_SAMBA_SHAREUPDATE);
  auto* m = request.mutable_samba_share_update();
  m->set_uuid(uuid);
  m->set_payload_path(payload_path);
  return Outcome(Send(request));
}

Result<> Client::SambaShareDelete(const std::string& uuid) {
  auto request = NewRequest(pb::OP_SAMBA_SHAREDELETE);
  request.mutable_samba_share_delete()->set_uuid(uuid);
  return Outcome(Send(request));
}

Result<> Client::SambaShareRegen() { return Outcome(Send(NewRequest(pb::OP_SAMBA_SHAREREGEN))); }

Result<> Client::SambaShadowShareDelete(const std::string& name) {
  auto request = NewRequest(pb::OP_SAMBA_SHADOW_SHARE_DELETE);
  request.mutable_samba_shadow_share()->set_name(name);
  return Outcome(Send(request));
}

Result<> Client::SambaShadowShareRegen() {
  return Outcome(Send(NewRequest(pb::OP_SAMBA_SHADOW_SHARE_REGEN)));
}

Result<> Client::SambaUserShareDelete(const std::string& username) {
  auto request = NewRequest(pb::OP_SAMBA_USER_SHARE_DELETE);
  request.mutable_samba_user_share()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::SambaUserShareRegen() {
  return Outcome(Send(NewRequest(pb::OP_SAMBA_USER_SHARE_REGEN)));
}

Result<> Client::SambaADDisable(const std::string& username, const std::string& password) {
  auto request = NewRequest(pb::OP_SAMBA_AD_DISABLE);
  auto* m = request.mutable_samba_ad_disable();
  m->set_username(username);
  m->set_password(password);
  return Outcome(Send(request));
}

Result<> Client::ActivateTimeMachine() {
  return Outcome(Send(NewRequest(pb::OP_SAMBA_TIME_MACHINE_ACTIVATE)));
}

Result<> Client::DeactivateTimeMachine() {
  return Outcome(Send(NewRequest(pb::OP_SAMBA_TIME_MACHINE_DEACTIVATE)));
}

Result<> Client::ActivateSambaRecyclePersonalDrive() {
  return Outcome(Send(NewRequest(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE)));
}

Result<> Client::DeactivateSambaRecyclePersonalDrive() {
  return Outcome(Send(NewRequest(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE)));
}

// Like the Samba toggles, these send the op alone and report only the outcome.
Result<> Client::NFSActivate() { return Outcome(Send(NewRequest(pb::OP_NFS_ACTIVATE))); }
Result<> Client::NFSDeactivate() { return Outcome(Send(NewRequest(pb::OP_NFS_DEACTIVATE))); }

Result<> Client::RsyncUserAdd(const std::string& username, const std::string& password) {
  auto request = NewRequest(pb::OP_RSYNC_USER_ADD);
  auto* m = request.mutable_rsync_user_add();
  m->set_username(username);
  m->set_password(password);
  return Outcome(Send(request));
}

Result<> Client::RsyncUserDel(const std::string& username) {
  auto request = NewRequest(pb::OP_RSYNC_USER_DEL);
  request.mutable_rsync_user_del()->set_username(username);
  return Outcome(Send(request));
}

Result<> Client::RsyncUserPasswd(const std::string& username, const std::string& password) {
  auto request = NewRequest(pb::OP_RSYNC_USER_PASSWD);
  auto* m = request.mutable_rsync_user_passwd();
  m->set_username(username);
  m->set_password(password);
  return Outcome(Send(request));
}

// The whole content string goes in one request member.
Result<> Client::RsyncConfigReplaceAll(const std::string& content) {
  auto request = NewRequest(pb::OP_RSYNC_CONFIG_REPLACE_ALL);
  request.mutable_rsync_config_replace_all()->set_content(content);
  return Outcome(Send(request));
}

}  // namespace vsk::client
