#include "http/site/registration_api.h"

#include <optional>
#include <string>
#include <variant>

#include "core/log.h"
#include "core/strings.h"
#include "push/registry/registry.h"
#include "push/registry/subscription_json.h"
#include "push/registry/uuid7.h"

namespace sunup::http {
namespace {

constexpr std::string_view kPrefix = "registrations";

Response jsonAnswer(const push::RegisteredSubscription& reg) {
  Response r(200);
  r.setBody(push::registeredSubscriptionJSON(reg) + "\n");
  return r;
}

std::string joined(const std::optional<std::vector<std::string>>& list) {
  return list ? strings::join(*list, ",") : std::string();
}

// The body of a register or update, read and checked; or the answer refusing it.
// A refusal is logged with its reason, which names the faulty field but never
// its value: endpoints and keys are secrets of the subscriber. A JSON
// parser's message can quote the bytes it stopped at, so only its kind is
// kept.
// The same reason goes back to the client in the answer's body.
Response refusal(const Error& reason) {
  std::string text = reason.message();
  if (text.starts_with("invalid JSON")) text = "invalid JSON";
  log::info("refused web push registration", {{"error", text}});
  Response r(400);
  r.setBody(text + "\n");
  return r;
}

std::variant<push::SubscriptionUpdate, Response> readBody(const push::Registry& registry, const Request& request) {
  if (request.body.size() > kMaxRegistrationBodyBytes) {
    refusal(Error("body over " + std::to_string(kMaxRegistrationBodyBytes) + " bytes"));
    return Response(413);
  }
  auto update = push::readSubscriptionUpdate(request.body);
  if (!update) return refusal(update.error());
  if (auto checked = registry.check(*update); !checked) return refusal(checked.error());
  return std::move(*update);
}

// A store that cannot be reached now is back soon on its own (it reconnects
// within a couple of seconds of its return): the client is told to come
// again, and nothing was acknowledged. Any other failure is the service's.
constexpr const char* kStoreRetryAfterSeconds = "2";

Response storeFailure(std::string_view message, const Error& e) {
  if (!e.is(ErrorKind::unavailable)) {
    log::error(message, {{"error", e}});
    return Response(500);
  }
  log::warn(message, {{"error", e}});
  Response r(503);
  r.headers.emplace_back("Retry-After", kStoreRetryAfterSeconds);
  return r;
}

Response registerRequest(push::Registry& registry, const Request& request, RegistrationGate* gate) {
  if (gate) {
    if (auto refused = gate->admit(request)) return std::move(*refused);
  }
  // Full: no use reading the body. The registry checks again under its lock.
  if (registry.full()) return Response(503);
  auto body = readBody(registry, request);
  if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
  auto reg = registry.registerSubscription(std::get<push::SubscriptionUpdate>(body));
  if (!reg && reg.error().is(ErrorKind::limitReached)) return Response(503);
  // The body was checked already: what fails here is the service's own
  // (storage, random source), not the client's.
  if (!reg) return storeFailure("web push subscription registration failed", reg.error());
  Response answer = jsonAnswer(**reg);
  log::info("new web push registration", {{"id", push::registrationIdText((*reg)->id())}});
  return answer;
}

Response updateRequest(push::Registry& registry, const Request& request, const push::RegistrationId& id) {
  auto body = readBody(registry, request);
  if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
  auto reg = registry.updateRegisteredSubscription(id, std::get<push::SubscriptionUpdate>(body));
  if (!reg && reg.error().is(ErrorKind::notFound)) return Response(404);
  if (!reg) return storeFailure("web push registration update failed", reg.error());
  Response answer = jsonAnswer(**reg);
  log::info("web push registration updated",
            {{"id", push::registrationIdText(id)}, {"locations", joined((*reg)->locations())}});
  return answer;
}

Response deleteRequest(push::Registry& registry, const push::RegistrationId& id) {
  auto deleted = registry.deleteSubscription(id);
  if (!deleted && deleted.error().is(ErrorKind::notFound)) return Response(404);
  if (!deleted) return storeFailure("web push registration deletion failed", deleted.error());
  log::info("web push registration deleted", {{"id", push::registrationIdText(id)}});
  return Response(204);
}

}  // namespace

bool isRegistrationPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.starts_with(kPrefix);
}

Response handleRegistrationRequest(push::Registry& registry, const Request& request, RegistrationGate* gate) {
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with(kPrefix)) return Response(404);

  if (request.method == "POST") return path == kPrefix ? registerRequest(registry, request, gate) : Response(405);
  if (request.method != "PATCH" && request.method != "DELETE") return Response(405);

  auto slash = path.find('/');
  if (slash == std::string_view::npos) return Response(405);
  std::string_view segment = path.substr(slash + 1);
  segment = segment.substr(0, segment.find('/'));
  auto id = push::parseRegistrationId(segment);
  if (!id) return Response(404);
  return request.method == "PATCH" ? updateRequest(registry, request, *id) : deleteRequest(registry, *id);
}

}  // namespace sunup::http
