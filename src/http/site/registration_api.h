#pragma once

#include <string_view>

#include "http/server/message.h"
#include "http/site/registration_gate.h"
#include "push/registry/registry.h"

namespace sunup::http {

// Largest register or update body read; a longer one is answered 413.
inline constexpr std::size_t kMaxRegistrationBodyBytes = 64 * 1024;

// Whether a request path ("/registrations/…") belongs to the registration API:
// after its leading "/" it begins with "registrations".
bool isRegistrationPath(std::string_view path);

// Serves POST "/registrations" (register), and PATCH and DELETE on
// "/registrations…/<id>[/…]" (update, delete). Answers 200 with the
// registration's JSON and a line end, 204 for a delete, 400 for an unreadable
// or refused body with the reason and a line end as its body, and otherwise
// an empty body: 404 for an unknown or unreadable id, 405 for other methods
// and paths, 413 for an oversized body, 429 with Retry-After when `gate`
// (when given) holds a POST back, 503 when the registry holds as many
// registrations as it may, 500 when the store fails. PATCH and DELETE of an
// existing registration add none, so only POST meets the gate. Sets no
// Content-Type. Safe to call from any thread.
Response handleRegistrationRequest(push::Registry& registry, const Request& request,
                                   RegistrationGate* gate = nullptr);

}  // namespace sunup::http
