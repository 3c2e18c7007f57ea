#include "cli/commands.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "base/log.h"
#include "client/client.h"
#include "codec/operations.h"
#include "codec/proto.h"

namespace vsk::cli {
namespace {

// One event manager and one client on it, for the length of one command.
struct Session {
  std::shared_ptr<client::EventManager> manager;
  std::unique_ptr<client::Client> client;

  // The client goes first, then the loops that served it.
  void Finish() {
    if (client) (void)client->Close();
    if (manager) manager->Stop();
  }
};

Result<Session> Connect(const Globals& globals) {
  auto manager = TRY_CTX(client::EventManager::New(), "create client event manager");
  auto [c, dialed] = client::Client::New(manager, globals.network, globals.sock);
  if (!c) {
    manager->Stop();
    return fail("create client for {} {}", globals.network, globals.sock);
  }
  // Not fatal: the first request dials again and reports what it finds.
  if (!dialed) log::Debug("dial {} {}: {}", globals.network, globals.sock, dialed.error());
  return Session{std::move(manager), std::move(c)};
}

// An operation by enumeration name, or by decimal number so that numbers
// without a name can be sent too.
Result<int32_t> ParseOp(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    int32_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size())
      return fail("call: operation number {} out of range", text);
    return number;
  }
  pb::Op op{};
  if (!pb::Op_Parse(text, &op)) return fail("call: unknown operation \"{}\"", text);
  return static_cast<int32_t>(op);
}

Result<pb::Request> BuildRequest(const std::string& op_text,
                                 const std::optional<std::string>& json) {
  int32_t number = TRY(ParseOp(op_text));
  pb::Request request;
  request.set_op(static_cast<pb::Op>(number));

  const codec::Operation* operation = codec::FindOperation(number);
  std::string member = operation ? std::string(operation->request_member) : std::string();
  if (member.empty()) {
    // Nothing to fill; an empty object is still accepted so that scripts can
    // pass a body unconditionally.
    if (json) {
      google::protobuf::Empty empty;
      if (!google::protobuf::util::JsonStringToMessage(*json, &empty).ok())
        return fail("call: {} takes no request member, only {{}} is accepted",
                    codec::OpName(number));
    }
    return request;
  }
  if (!json) return request;

  const auto* field = pb::Request::descriptor()->FindFieldByName(member);
  if (!field || field->message_type() == nullptr)
    return fail("call: request has no message member {}", member);
  auto* body = pb::Request::GetReflection()->MutableMessage(&request, field);
  auto status = google::protobuf::util::JsonStringToMessage(*json, body);
  if (!status.ok())
    return fail("call: bad JSON for {} ({}): {}", member, field->message_type()->name(),
                std::string(status.message()));
  return request;
}

}  // namespace

Result<> RequireRoot() {
  if (::geteuid() != 0) return fail("permission denied");
  return {};
}

Result<> SambaDFree(const Globals& globals, const std::string& mount) {
  auto session = TRY(Connect(globals));
  auto stat = session.client->DFree(mount);
  // Samba reads the two numbers and nothing else; a failure here must not
  // turn into an error share, so it reads as an empty disk.
  if (stat) {
    fmt::print("{} {}\n", stat->first, stat->second);
  } else {
    log::Debug("dfree {}: {}", mount, stat.error());
    fmt::print("0 0\n");
  }
  session.Finish();
  return {};
}

Result<> NFSExportsRegen(const Globals& globals) {
  auto session = TRY(Connect(globals));
  auto result = session.client->NFSExportConfigRegen();
  session.Finish();
  if (!result) return fail(std::move(result).error());
  return {};
}

Result<> Call(const Globals& globals, const std::vector<std::string>& args) {
  std::optional<std::string> json;
  if (args.size() > 1) json = args[1];
  pb::Request request = TRY(BuildRequest(args.at(0), json));

  auto session = TRY(Connect(globals));
  client::Answer answer = session.client->Send(request);
  session.Finish();

  if (answer.reply) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string out;
    auto status = google::protobuf::util::MessageToJsonString(*answer.reply, &out, options);
    if (!status.ok()) return fail("call: print reply: {}", std::string(status.message()));
    fmt::print("{}\n", out);
    // The log writes to its descriptor directly; a reader of both streams
    // must see the reply before the error that follows it.
    std::fflush(stdout);
  }
  if (answer.error)
    return fail(std::move(*answer.error).wrap("call " + codec::OpName(request.op())));
  return {};
}

}  // namespace vsk::cli
