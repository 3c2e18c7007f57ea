// One connection to the daemon and the requests waiting on it. Private to the
// client library. The socket and its event-loop state live in
// event_manager.cpp, so only that file pays for the networking headers.
//
// Every request in flight holds a Requester registered under its id. The
// loop routes each reply frame to the requester of its id; when the
// connection closes, every registered requester is woken, and every queued
// write is failed with kUseOfClosed, so no caller can wait forever on a
// connection that is gone.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "codec/packet.h"
#include "codec/stream.h"

namespace vsk::client {

// A write refused or aborted because the connection is closed (or the peer
// went away); the caller turns it into kServiceUnavailable and redials.
inline const Sentinel kUseOfClosed{"use of closed network connection"};

// The two outcomes one request waits for, in this order: its write, then its
// reply or the connection's end.
class Requester {
 public:
  void PutWritten(Result<> outcome);
  // A second reply for the same id is dropped; the first one is kept.
  void PutReply(codec::Packet packet);
  void PutClosed();

  Result<> WaitWritten();
  // The reply, or nothing when the connection closed before it arrived. A
  // reply that arrived first is returned even if the connection closed since.
  std::optional<codec::Packet> WaitReply();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<>> written_;
  std::optional<codec::Packet> reply_;
  bool closed_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Io;  // socket, strand, read buffer and stream

  Connection(EventManager::Impl& manager, std::unique_ptr<Io> io);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Subscription {
    std::string id;    // the 16 raw bytes
    std::string text;  // the 36-character form the table is keyed by
  };
  // Registers the requester under a fresh random id. Fails with
  // kServiceUnavailable once the connection is closed.
  Result<Subscription> Subscribe(std::shared_ptr<Requester> requester);
  void Unsubscribe(const std::string& text);

  // Queues one whole frame. The outcome always reaches the requester's
  // PutWritten exactly once: at once if the connection is closed, else when
  // the write completes or is abandoned.
  void Write(std::string frame, std::shared_ptr<Requester> requester);

  // Closes the connection: waiting requesters are woken, the socket is closed
  // on its loop. Closing a closed connection does nothing.
  Result<> Close();
  bool closed() const;

  // Loop side (event_manager.cpp).
  void StartRead();

 private:
  struct PendingWrite {
    std::string frame;
    std::shared_ptr<Requester> requester;
  };

  void DoRead();
  void OnRead(size_t n);
  void Deliver(codec::Packet packet);
  void StartWrite();
  void WriteDone(const Result<>& outcome);
  // Returns false if the connection was already closed.
  bool MarkClosed();
  void CloseSocket();

  EventManager::Impl& manager_;
  std::unique_ptr<Io> io_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, std::shared_ptr<Requester>> senders_;
  std::vector<PendingWrite> queued_;    // not yet handed to the socket
  std::vector<PendingWrite> inflight_;  // handed to the socket, not completed
  bool writing_ = false;                // a write is in flight or about to start
};

}  // namespace vsk::client
