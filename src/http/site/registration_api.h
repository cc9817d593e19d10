#pragma once

#include <string_view>

#include "http/server/message.h"
#include "push/registry/registry.h"

namespace sunup::http {

// Largest register or update body read; a longer one is answered 413.
inline constexpr std::size_t kMaxRegistrationBodyBytes = 64 * 1024;

// Whether a request path ("/registrations/…") belongs to the registration API:
// after its leading "/" it begins with "registrations".
bool isRegistrationPath(std::string_view path);

// Serves POST "/registrations" (register), and PATCH and DELETE on
// "/registrations…/<id>[/…]" (update, delete). Answers 200 with the
// registration's JSON and a line end, 204 for a delete, and otherwise an empty
// body: 400 for an unreadable or refused body, 404 for an unknown or
// unreadable id, 405 for other methods and paths, 413 for an oversized body,
// 500 when the store fails. Sets no Content-Type. Safe to call from any thread.
Response handleRegistrationRequest(push::Registry& registry, const Request& request);

}  // namespace sunup::http
