/*
 * Serves the HTTP interface for creating, updating and deleting web push registrations.
 * handleRegistrationRequest routes by method and path; POST and PATCH pass their body through
 * readBody before the push functions see it, while DELETE needs only the ID. Each handler turns
 * failures into a bare status code, and successful changes are logged.
 */
#include "http/registration_api.h"

#include <optional>
#include <string>
#include <variant>

#include "core/log.h"
#include "push/registry.h"
#include "push/subscription_check.h"
#include "push/subscription_json.h"
#include "push/uuid7.h"

namespace sunup::http {
namespace {

constexpr std::string_view kPrefix = "registrations";

Response jsonAnswer(const push::RegisteredSubscription& reg) {
  Response r(200);
  r.setBody(push::registeredSubscriptionJson(reg) + "\n");
  return r;
}

// Used for the log line only: {"a", "b"} gives "a,b", and an unset list looks the same as an empty
// one.
std::string joined(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    out += (*list)[i];
  }
  return out;
}

// The body of a register or update, read and checked; or the answer refusing it.
std::variant<push::UpdateSubscription, Response> readBody(const State& state, const Request& request) {
  // The size is checked before parsing, so an oversized body costs no JSON work; one of exactly
  // the limit is still accepted.
  if (request.body.size() > kMaxRegistrationBodyBytes) return Response(413);
  auto update = push::readUpdateSubscription(request.body);
  if (!update || !push::checkUpdateSubscription(state, *update)) return Response(400);
  return std::move(*update);
}

Response registerRequest(State& state, const Request& request) {
  auto body = readBody(state, request);
  // The variant has just two alternatives, so once a refusal has been returned here, the std::get
  // below cannot throw.
  if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
  auto reg = push::registerSubscription(state, std::get<push::UpdateSubscription>(body));
  if (!reg) {
    // The body was checked already: what fails here is the service's own
    // (storage, random source), not the client's.
    log::error("web push subscription registration failed", {{"error", reg.error()}});
    return Response(500);
  }
  Response answer = jsonAnswer(**reg);
  log::info("new web push registration", {{"id", push::registrationIdText((*reg)->ID)}});
  return answer;
}

Response updateRequest(State& state, const Request& request, const push::RegistrationId& id) {
  auto body = readBody(state, request);
  if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
  auto reg = push::updateRegisteredSubscription(state, id, std::get<push::UpdateSubscription>(body));
  // An ID that parses but has no registration gives 404; other failures are answered as the
  // service's own.
  if (!reg) return Response(reg.error().is(ErrorKind::notFound) ? 404 : 500);
  Response answer = jsonAnswer(**reg);
  log::info("web push registration updated",
            {{"id", push::registrationIdText(id)}, {"locations", joined((*reg)->Locations)}});
  return answer;
}

Response deleteRequest(State& state, const push::RegistrationId& id) {
  auto deleted = push::deleteSubscription(state, id);
  if (!deleted) return Response(deleted.error().is(ErrorKind::notFound) ? 404 : 500);
  log::info("web push registration deleted", {{"id", push::registrationIdText(id)}});
  return Response(204);
}

}  // namespace

// Drops at most one leading slash, as handleRegistrationRequest does, so that both agree on which
// paths belong here.
bool isRegistrationPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.starts_with(kPrefix);
}

Response handleRegistrationRequest(State& state, const Request& request) {
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with(kPrefix)) return Response(404);

  // POST works only on the bare collection path: "/registrations" registers, while
  // "/registrations/abc" gives 405.
  if (request.method == "POST") return path == kPrefix ? registerRequest(state, request) : Response(405);
  if (request.method != "PATCH" && request.method != "DELETE") return Response(405);

  auto slash = path.find('/');
  // PATCH and DELETE need an ID, so the collection path itself does not allow them.
  if (slash == std::string_view::npos) return Response(405);
  std::string_view segment = path.substr(slash + 1);
  // Keeps the text between the first and second slash: "registrations/abc/x" gives "abc".
  segment = segment.substr(0, segment.find('/'));
  auto id = push::parseRegistrationId(segment);
  // Text that is not a valid ID is answered like an unknown one, with 404, before any body is
  // read.
  if (!id) return Response(404);
  return request.method == "PATCH" ? updateRequest(state, request, *id) : deleteRequest(state, *id);
}

}  // namespace sunup::http
