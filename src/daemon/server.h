// The socket server: event loops own the connections, a worker pool runs the
// requests.
//
// Each connection's bytes are cut into frames on its loop; every valid frame
// becomes one worker task that answers with exactly one frame carrying the
// request's id. Replies go out in the order the tasks finish. The peer's user
// comes from the socket's credentials when the connection opens.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "handlers/handler.h"

namespace vsk::daemon {

struct ServerOptions {
  bool multicore = true;  // one event loop per core, else one
  // Runs once the socket listens (after "READY=1" would be sent), on a loop.
  std::function<void()> on_boot;
};

class Server {
 public:
  // NewEventManager: protoAddr is "unix://NAME"; a NAME starting with "@" is
  // an abstract socket.
  Server(std::string proto_addr, const handlers::Handler& handler, ServerOptions options = {});
  ~Server();

  // Listens and serves until Stop; the error says why it could not start.
  Result<> Run();
  // Stops serving; callable from any thread, also before Run.
  void Stop();
  const std::string& ProtoAddr() const;

  // Test hook: how many workers exist right now.
  size_t worker_threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits "unix://@name" into its network and address.
Result<std::pair<std::string, std::string>> ParseProtoAddr(const std::string& proto_addr);

}  // namespace vsk::daemon
