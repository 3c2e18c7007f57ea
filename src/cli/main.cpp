#include "base/log.h"
#include "cli/cli.h"
#include "codec/proto.h"

int main(int argc, char** argv) {
  vsk::log::Init("vsk");
  vsk::codec::RouteProtobufLogs();
  if (auto result = vsk::cli::Run(argc, argv); !result) vsk::log::Fatal("{}", result.error());
  // Never returns: daemon threads may outlive main and must not meet static
  // destructors on the way out.
  vsk::log::Exit(0);
}
