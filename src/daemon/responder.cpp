/*
 * Decodes one request body, checks the peer user against the operation, runs the registered
 * handler and encodes its reply. It returns views into either pre-encoded fixed status replies or
 * the caller's scratch string. Debug logging prints request and reply on one line through a shared
 * printer that masks string fields whose names contain "password" in Request, Reply, DriveConfig
 * and every message type nested in them.
 */
#include "daemon/responder.h"

#include <google/protobuf/text_format.h>

#include <exception>

#include "base/log.h"
#include "codec/operations.h"

namespace vsk::daemon {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr std::string_view kMask = "******";

class MaskPrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    // An empty value prints as empty, so an unset password can still be told apart from a set one;
    // any other value becomes "******".
    FastFieldValuePrinter::PrintString(value.empty() ? value : std::string(kMask), generator);
  }
};

bool IsSecret(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_STRING &&
         field.name().find("password") != std::string::npos;
}

void RegisterMasks(google::protobuf::TextFormat::Printer& printer, const Descriptor* d,
                   std::vector<const Descriptor*>& seen) {
  // The seen list stops the recursion on self-referencing or shared message types, so each
  // descriptor is walked once.
  if (std::find(seen.begin(), seen.end(), d) != seen.end()) return;
  seen.push_back(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (IsSecret(*f)) printer.RegisterFieldValuePrinter(f, new MaskPrinter);
    if (f->message_type()) RegisterMasks(printer, f->message_type(), seen);
  }
}

const google::protobuf::TextFormat::Printer& MaskingPrinter() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at once, and the printer is never freed.
  static const auto* printer = [] {
    auto* p = new google::protobuf::TextFormat::Printer;
    p->SetSingleLineMode(true);
    std::vector<const Descriptor*> seen;
    RegisterMasks(*p, pb::Request::descriptor(), seen);
    RegisterMasks(*p, pb::Reply::descriptor(), seen);
    RegisterMasks(*p, pb::DriveConfig::descriptor(), seen);
    return p;
  }();
  return *printer;
}

std::string EncodeStatus(pb::StatusCode code) {
  pb::Reply reply;
  reply.set_status_code(code);
  std::string out;
  if (!reply.SerializeToString(&out)) log::Fatal("encode {} reply", codec::StatusName(code));
  return out;
}

}  // namespace

bool Authorized(std::string_view user, int op) {
  // Numbers above OP_FOR_ALL are open to any user, including the empty name PeerUser returns for a
  // uid with no passwd entry; all other operations need root or talvo-drive.
  if (op > pb::OP_FOR_ALL) return true;
  return user == "root" || user == "talvo-drive";
}

std::string MaskedText(const google::protobuf::Message& message) {
  std::string out;
  MaskingPrinter().PrintToString(message, &out);
  // Single-line mode leaves a trailing space.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Responder::Responder(const handlers::Handler& handler)
    : handler_(handler),
      ok_(EncodeStatus(pb::STATUS_CODE_OK)),
      no_content_(EncodeStatus(pb::STATUS_CODE_NO_CONTENT)),
      bad_request_(EncodeStatus(pb::STATUS_CODE_BAD_REQUEST)),
      unauthorized_(EncodeStatus(pb::STATUS_CODE_UNAUTHORIZED)),
      not_found_(EncodeStatus(pb::STATUS_CODE_NOT_FOUND)),
      internal_(EncodeStatus(pb::STATUS_CODE_INTERNAL_SERVER_ERROR)),
      not_implemented_(EncodeStatus(pb::STATUS_CODE_NOT_IMPLEMENTED)) {
  // Build the masking printer now rather than on the first request.
  (void)MaskingPrinter();
}

std::string_view Responder::fixed(pb::StatusCode code) const {
  switch (code) {
    case pb::STATUS_CODE_OK: return ok_;
    case pb::STATUS_CODE_NO_CONTENT: return no_content_;
    case pb::STATUS_CODE_BAD_REQUEST: return bad_request_;
    case pb::STATUS_CODE_UNAUTHORIZED: return unauthorized_;
    case pb::STATUS_CODE_NOT_FOUND: return not_found_;
    case pb::STATUS_CODE_NOT_IMPLEMENTED: return not_implemented_;
    // Any code with no pre-encoded body of its own, INTERNAL_SERVER_ERROR included, gets the
    // internal-error body.
    default: return internal_;
  }
}

std::string_view Responder::Encode(const std::optional<pb::Reply>& reply,
                                   std::string& scratch) const {
  if (!reply) return ok_;
  if (!reply->SerializeToString(&scratch)) return no_content_;
  // An all-default reply serialises to nothing, and it is answered with the fixed OK body.
  if (scratch.empty()) return ok_;
  return scratch;
}

std::string_view Responder::Respond(std::string_view body, const std::string& user,
                                    std::string& scratch) const {
  pb::Request request;
  // Bytes that fail to parse never reach a handler; the sender gets the fixed bad-request body.
  if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) return bad_request_;

  const int op = request.op();
  log::Debug("{}+{}", user, codec::OpName(op));
  if (!Authorized(user, op)) {
    const auto* value = pb::Op_descriptor()->FindValueByNumber(op);
    log::Error("unauthorized user {}: {}", user, value ? value->name() : "");
    return unauthorized_;
  }

  const handlers::HandlerFunc* handler = handler_.Ops(op);
  if (handler == nullptr) return not_implemented_;

  handlers::HandlerResult result = fail("handler did not finish");
  try {
    result = (*handler)(request);
  } catch (const std::exception& e) {
    // Handlers return errors; an exception here is a bug, not a crash.
    result = fail("uncaught exception: {}", e.what());
  }
  if (log::Enabled(log::Level::Debug)) {
    std::string reply_text;
    // A reply is printed only when the handler succeeded and returned one; an error or an empty
    // optional logs empty reply text.
    if (result && *result) reply_text = MaskedText(**result);
    log::Debug("{} {}", MaskedText(request), reply_text);
  }
  if (!result) {
    log::Error("{}: {}", codec::OpName(op), result.error());
    // Only a kNotFound error maps to the not-found body; every other failure, caught exceptions
    // included, becomes the internal-error body.
    return Is(result.error(), handlers::kNotFound) ? not_found_ : internal_;
  }
  // On success the view may point into scratch, so the caller must keep scratch alive until the
  // frame is written.
  return Encode(*result, scratch);
}

}  // namespace vsk::daemon
