#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

namespace sunup::summaries {

// The public Gemini API endpoint; GOOGLE_GEMINI_BASE_URL replaces it.
inline constexpr std::string_view kGeminiBaseURL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiModel = "gemini-2.0-flash";
// Sent as both user-agent and x-goog-api-client.
inline constexpr std::string_view kGeminiClientName = "sunup/1.0 cpp/23";
// An answer of a few sentences is a few KiB; the limit only bounds a peer.
inline constexpr std::size_t kGeminiMaxBodyBytes = 1 << 20;

// The parts of a generateContent answer the service reads.
struct GenerateContentResponse {
  struct Part {
    std::string text;
    bool thought = false;
    // The non-text members present ("InlineData", "FunctionCall", ...), in
    // the order InlineData, CodeExecutionResult, ExecutableCode, FileData,
    // FunctionCall, FunctionResponse.
    std::vector<std::string> nonTextKinds;
  };
  struct Candidate {
    bool hasContent = false;
    std::vector<Part> parts;
  };
  std::vector<Candidate> candidates;
};

// Reads a success body. An empty body is an answer without candidates.
// Fails, quoting the body, when it is not JSON, and when the members read
// have the wrong JSON types.
Result<GenerateContentResponse> parseGenerateContentResponse(std::string_view body);

// The error of an answer outside 200-299: from the body's Gemini error
// object ("code", "message", "status", "details") when it has one, else the
// HTTP status code, the status line text as status and the body as message.
// Text: Error 429, Message: ..., Status: RESOURCE_EXHAUSTED, Details: [...]
Error apiError(const HTTPClient::Response& response);

// The summary text of an answer: the texts of the first candidate's parts
// joined with nothing between them, thought parts skipped; empty when there
// is no candidate or the first has no parts. Writes the two warning lines of
// the Gemini client (several candidates; non-text parts) as plain log lines.
std::string answerText(const GenerateContentResponse& answer);

// {"contents":[{"parts":[{"text":prompt},{"text":weatherJSON}]}]} and a line
// feed, strings in the HTML-safe form.
std::string generateContentBody(std::string_view prompt, std::string_view weatherJSON);

// A client of the Gemini API's generateContent for kGeminiModel. Safe for
// concurrent use; holds a reference to `http`, which must outlive it.
class GeminiClient {
 public:
  // An empty `baseURL` is kGeminiBaseURL.
  GeminiClient(const HTTPClient& http, std::string apiKey, std::string baseURL,
               std::chrono::milliseconds timeout = std::chrono::seconds(120));
  GeminiClient(const GeminiClient&) = delete;
  GeminiClient& operator=(const GeminiClient&) = delete;

  // <base>/v1beta/models/gemini-2.0-flash:generateContent
  const std::string& endpoint() const { return endpoint_; }

  // Sends one content with two text parts, `prompt` then `weatherJSON`; an
  // answer body past kGeminiMaxBodyBytes fails.
  // Fails when no answer arrives (connection, time limit, `ctx` cancelled),
  // on a status outside 200-299 (apiError) and on a success body that
  // parseGenerateContentResponse refuses.
  Result<GenerateContentResponse> generateContent(const Context::Ptr& ctx, std::string_view prompt,
                                                  std::string_view weatherJSON) const;

 private:
  const HTTPClient& http_;
  std::string apiKey_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

}  // namespace sunup::summaries
