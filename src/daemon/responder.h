// Turns one request body into one reply body: decode, authorise, dispatch,
// encode. Runs on worker threads; the server only moves frames.
#pragma once

#include <string>
#include <string_view>

#include "codec/proto.h"
#include "handlers/handler.h"

namespace vsk::daemon {

// Users who may call every operation. Any local user, even one we could not
// name, may call operations numbered above OP_FOR_ALL.
bool Authorized(std::string_view user, int op);

// The protobuf text form of a message on one line, with every field that
// holds a password shown as "******".
std::string MaskedText(const google::protobuf::Message& message);

class Responder {
 public:
  // Encodes the fixed replies once; exits the process if that fails.
  explicit Responder(const handlers::Handler& handler);

  // The reply body for a request body sent by user. The result views either
  // one of the fixed replies or scratch.
  std::string_view Respond(std::string_view body, const std::string& user,
                           std::string& scratch) const;

  // A handler's reply: 200 for an absent or all-default reply, 204 if it
  // cannot be encoded.
  std::string_view Encode(const std::optional<pb::Reply>& reply, std::string& scratch) const;

  std::string_view fixed(pb::StatusCode code) const;

 private:
  const handlers::Handler& handler_;
  std::string ok_, no_content_, bad_request_, unauthorized_, not_found_, internal_, not_implemented_;
};

}  // namespace vsk::daemon
