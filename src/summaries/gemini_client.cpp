/*
 * Builds generateContent requests, sends them over the shared HTTP client and decodes what comes
 * back. GeminiClient::generateContent posts the body made by generateContentBody, then hands a
 * success to parseGenerateContentResponse and any other status to apiError. Decoding copies the
 * wanted members into plain structs, from which answerText later extracts the summary. Absent or
 * null members are tolerated throughout, while wrongly typed ones fail the decoding of a success
 * body.
 */
#include "summaries/gemini_client.h"

#include <cmath>
#include <cstdlib>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"

namespace sunup::summaries {
namespace {

using JSON = nlohmann::json;

// Each pair holds the JSON key and the kind reported for it. The order here decides the order of
// Part::nonTextKinds.
constexpr std::pair<std::string_view, std::string_view> kNonTextMembers[] = {
    {"inlineData", "InlineData"},     {"codeExecutionResult", "CodeExecutionResult"},
    {"executableCode", "ExecutableCode"}, {"fileData", "FileData"},
    {"functionCall", "FunctionCall"}, {"functionResponse", "FunctionResponse"},
};

// Looks up member `key` of object `o`; a missing or null member is nothing.
// Fails when it is present with a type `ok` refuses.
template <class Check>
Result<const JSON*> member(const JSON& o, std::string_view key, std::string_view want, Check ok) {
  // Callers test the Result for an error first and then the pointer for null. The pointer leads
  // into `o`, so it is valid only as long as that document lives.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!ok(*it)) {
    return fail(sunup::json::cannotUnmarshal(*it, "field " + std::string(key) + " of type " + std::string(want)));
  }
  return &*it;
}

const auto isObject = [](const JSON& v) { return v.is_object(); };
const auto isArray = [](const JSON& v) { return v.is_array(); };

Result<GenerateContentResponse::Part> readPart(const JSON& p) {
  GenerateContentResponse::Part part;
  // A null part becomes an empty one instead of an error, and answerText then passes over it.
  if (p.is_null()) return part;
  if (!p.is_object()) return fail(sunup::json::cannotUnmarshal(p, "a part"));
  auto text = member(p, "text", "string", [](const JSON& v) { return v.is_string(); });
  if (!text) return fail(text.error());
  if (*text) part.text = (*text)->get<std::string>();
  auto thought = member(p, "thought", "bool", [](const JSON& v) { return v.is_boolean(); });
  if (!thought) return fail(thought.error());
  if (*thought) part.thought = (*thought)->get<bool>();
  for (const auto& [key, kind] : kNonTextMembers) {
    auto m = member(p, key, "object", isObject);
    if (!m) return fail(m.error());
    if (*m) part.nonTextKinds.emplace_back(kind);
  }
  return part;
}

// Everything is copied out of `doc`, so the answer may outlive it. The first member of a wrong
// type ends the reading, and no partial answer is returned.
Result<GenerateContentResponse> readAnswer(const JSON& doc) {
  GenerateContentResponse answer;
  if (doc.is_null()) return answer;
  if (!doc.is_object()) return fail(sunup::json::cannotUnmarshal(doc, "an answer"));
  auto candidates = member(doc, "candidates", "array", isArray);
  if (!candidates) return fail(candidates.error());
  if (!*candidates) return answer;
  for (const auto& c : **candidates) {
    GenerateContentResponse::Candidate cand;
    if (!c.is_null()) {
      if (!c.is_object()) return fail(sunup::json::cannotUnmarshal(c, "a candidate"));
      auto content = member(c, "content", "object", isObject);
      if (!content) return fail(content.error());
      if (*content) {
        // Set even when the content has no parts, so the two cases stay distinguishable.
        cand.hasContent = true;
        auto parts = member(**content, "parts", "array", isArray);
        if (!parts) return fail(parts.error());
        if (*parts) {
          for (const auto& p : **parts) {
            auto part = readPart(p);
            if (!part) return fail(part.error());
            cand.parts.push_back(std::move(*part));
          }
        }
      }
    }
    // A null candidate is still added, as an empty one, so that positions match the JSON:
    // answerText looks only at the first.
    answer.candidates.push_back(std::move(cand));
  }
  return answer;
}

std::string formatAPIError(long long code, std::string_view message, std::string_view status,
                           const JSON& details) {
  std::string text = "Error " + std::to_string(code) + ", Message: ";
  text += message;
  text += ", Status: ";
  text += status;
  text += ", Details: ";
  // Details that are missing or not an array are written as "[]", which keeps the message in one
  // shape.
  auto written = JSON::array();
  if (details.is_array()) written = details;
  auto d = sunup::json::write(written);
  text += d ? *d : "[]";
  return text;
}


}  // namespace

Result<GenerateContentResponse> parseGenerateContentResponse(std::string_view body) {
  // Handled before the reader, for which an empty text would not be a JSON document.
  if (body.empty()) return GenerateContentResponse{};
  auto doc = sunup::json::readDocument(body);
  if (!doc) {
    return fail("failed to decode generateContent answer " + log::quote(body) + ": " + doc.error().message());
  }
  auto answer = readAnswer(*doc);
  if (!answer) return fail(answer.error().wrap("failed to decode generateContent answer"));
  return answer;
}

Error apiError(const HTTPClient::Response& response) {
  auto doc = sunup::json::readDocument(response.body);
  if (doc && doc->is_object()) {
    auto e = doc->find("error");
    if (e != doc->end() && e->is_object()) {
      // Members that are missing or wrongly typed keep these defaults; a missing code shows as 0,
      // not as the HTTP status.
      long long code = 0;
      std::string message, status;
      JSON details;
      if (auto c = e->find("code"); c != e->end() && c->is_number()) {
        // Read as a double and rounded, so 429 and 429.0 give the same code.
        code = static_cast<long long>(std::llround(c->get<double>()));
      }
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
      if (auto s = e->find("status"); s != e->end() && s->is_string()) status = s->get<std::string>();
      if (auto d = e->find("details"); d != e->end()) details = *d;
      return Error(formatAPIError(code, message, status, details));
    }
  }
  // Reached when the body is not JSON or has no "error" object, as with a proxy's HTML page; the
  // whole body then serves as the message.
  return Error(formatAPIError(response.status, response.body, response.statusText, JSON()));
}

std::string answerText(const GenerateContentResponse& answer) {
  // Returns before either warning, so an unusable first candidate yields an empty text silently,
  // even if others follow.
  if (answer.candidates.empty() || !answer.candidates[0].hasContent || answer.candidates[0].parts.empty()) {
    return "";
  }
  if (answer.candidates.size() > 1) {
    log::plain("Warning: there are multiple candidates in the response, returning text from the first one.");
  }
  std::string text;
  std::vector<std::string> kinds;
  for (const auto& part : answer.candidates[0].parts) {
    // Non-text kinds are collected only from parts without text. A thought part with text adds
    // neither text nor a kind.
    if (!part.text.empty()) {
      if (!part.thought) text += part.text;
    } else {
      kinds.insert(kinds.end(), part.nonTextKinds.begin(), part.nonTextKinds.end());
    }
  }
  if (!kinds.empty()) {
    log::plain("Warning: there are non-text parts " + strings::join(kinds, ", ") +
               " in the response, returning concatenation of all text parts. Please refer to the non text "
               "parts for a full response from model.");
  }
  return text;
}

std::string generateContentBody(std::string_view prompt, std::string_view weatherJSON) {
  std::string body = R"({"contents":[{"parts":[{"text":)";
  sunup::json::appendString(body, prompt);
  body += R"(},{"text":)";
  // The weather JSON goes in as an escaped string, a second text part beside the prompt, not as
  // nested JSON.
  sunup::json::appendString(body, weatherJSON);
  body += "}]}]}\n";
  return body;
}

GeminiClient::GeminiClient(const HTTPClient& http, std::string apiKey, std::string baseURL,
                           std::chrono::milliseconds timeout)
    : http_(http), apiKey_(std::move(apiKey)), timeout_(timeout) {
  if (baseURL.empty()) baseURL = kGeminiBaseURL;
  // The path added below starts with a slash, so one trailing slash is dropped to avoid doubling
  // it.
  if (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  endpoint_ = baseURL + "/v1beta/models/" + std::string(kGeminiModel) + ":generateContent";
}

Result<GenerateContentResponse> GeminiClient::generateContent(const Context::Ptr& ctx, std::string_view prompt,
                                                              std::string_view weatherJSON) const {
  HTTPClient::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = {
      {"Content-Type", "application/json"},
      {"x-goog-api-key", apiKey_},
      {"user-agent", std::string(kGeminiClientName)},
      {"x-goog-api-client", std::string(kGeminiClientName)},
  };
  req.body = generateContentBody(prompt, weatherJSON);
  req.totalTimeout = timeout_;
  req.maxBodyBytes = kGeminiMaxBodyBytes;
  auto res = http_.send(ctx, req);
  // No answer arrived at all, so the client's own error is passed on unchanged.
  if (!res) return fail(res.error());
  // Checked before decoding, because an error body parsed as an answer could pass for one without
  // candidates.
  if (res->status < 200 || res->status > 299) return fail(apiError(*res));
  return parseGenerateContentResponse(res->body);
}

}  // namespace sunup::summaries
