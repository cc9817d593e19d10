#include "summaries/gemini_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "support/standin.h"

namespace sunup::summaries {
namespace {

using namespace std::chrono_literals;

// Catches the log lines written while it lives, without their time head.
class LogCapture {
 public:
  LogCapture() {
    // The lambda holds this, so the capture must stay where it was built, and the destructor has
    // to replace the sink before lines is gone.
    log::setSinkForTesting([this](std::string_view line) {
      // min() keeps the start within the line: substr throws when it lies past the end, so a line
      // shorter than 20 bytes becomes empty instead.
      std::string l(line.substr(std::min<std::size_t>(line.size(), 20)));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(std::move(l));
    });
  }
  ~LogCapture() { log::setSinkForTesting(nullptr); }
  std::vector<std::string> lines;
};

constexpr const char* kMultipleCandidates =
    "Warning: there are multiple candidates in the response, returning text from the first one.";

std::string nonTextWarning(const std::string& kinds) {
  return "Warning: there are non-text parts " + kinds +
         " in the response, returning concatenation of all text parts. Please refer to the non text parts for a "
         "full response from model.";
}

TEST(GeminiClientTest, AnswerText) {
  // Text comes from the first candidate alone. Its text parts are joined with nothing between
  // them, thought parts are left out, and having no text gives an empty string and not an error.
  // The warning about several candidates needs a first candidate with parts: the two rows where it
  // has none log nothing.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    // A non-text member is named only when its part has no text or an empty one:
    // {"text":"x","inlineData":{}} logs nothing, but fileData beside "text":"" is named. The names
    // keep a fixed order whatever the body's, so InlineData comes before FunctionResponse although
    // it stands second there.
    std::vector<std::string> warnings;
  } cases[] = {
      {"one text part", R"({"candidates":[{"content":{"parts":[{"text":"Sunny in London.\n"}],"role":"model"},)"
                        R"("finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":9},"modelVersion":"x"})",
       "Sunny in London.\n", {}},
      {"two candidates", R"({"candidates":[{"content":{"parts":[{"text":"first"}]}},)"
                         R"({"content":{"parts":[{"text":"second"}]}}]})",
       "first", {kMultipleCandidates}},
      {"thought then text", R"({"candidates":[{"content":{"parts":[{"text":"thinking...","thought":true},)"
                            R"({"text":"Rain in Paris."}]}}]})",
       "Rain in Paris.", {}},
      {"two text parts joined as they are", R"({"candidates":[{"content":{"parts":[{"text":"Warm "},{"text":"and dry."}]}}]})",
       "Warm and dry.", {}},
      {"function call only", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}}]})",
       "", {nonTextWarning("FunctionCall")}},
      {"kinds in their fixed order",
       R"({"candidates":[{"content":{"parts":[{"functionResponse":{},"inlineData":{}},{"text":"a"},)"
       R"({"text":"","fileData":{},"executableCode":{},"codeExecutionResult":{}}]}}]})",
       "a", {nonTextWarning("InlineData, FunctionResponse, CodeExecutionResult, ExecutableCode, FileData")}},
      {"text beside a non-text member", R"({"candidates":[{"content":{"parts":[{"text":"x","inlineData":{}}]}}]})",
       "x", {}},
      {"no candidates (blocked prompt)", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "", {}},
      {"empty body", "", "", {}},
      {"null members", R"({"candidates":null})", "", {}},
      {"first candidate without content", R"({"candidates":[{"finishReason":"SAFETY"},{"content":{"parts":[{"text":"b"}]}}]})",
       "", {}},
      {"first candidate with no parts", R"({"candidates":[{"content":{"parts":[]}},{"content":{"parts":[{"text":"b"}]}}]})",
       "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = parseGenerateContentResponse(c.body);
    ASSERT_TRUE(answer) << answer.error().message();
    // Made after parsing, so lines holds only what answerText logs, and made anew for each row.
    LogCapture log;
    EXPECT_EQ(answerText(*answer), c.want);
    EXPECT_EQ(log.lines, c.warnings);
  }
}

TEST(GeminiClientTest, AnswersOfTheWrongShapeFail) {
  // Each body has a wrong type at some level or is not one whole JSON value. Text after the value
  // fails here, whereas decodeForecast ignores it.
  for (std::string body : {
           R"(<html>oops</html>)",
           R"({"candidates":{}})",
           R"({"candidates":[{"content":"x"}]})",
           R"({"candidates":[{"content":{"parts":{}}}]})",
           R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
           R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})",
           R"({"candidates":[{"content":{"parts":[{"functionCall":"f"}]}}]})",
           R"([1])",
           R"({"candidates":[]} trailing)",
       }) {
    EXPECT_FALSE(parseGenerateContentResponse(body)) << body;
  }
  auto notJSON = parseGenerateContentResponse("Service \"down\"");
  ASSERT_FALSE(notJSON);
  // The body is quoted with its own quotes escaped. The parser's reason follows, so only the start
  // is compared.
  EXPECT_TRUE(notJSON.error().message().starts_with(R"(failed to decode generateContent answer "Service \"down\"": )"))
      << notJSON.error().message();
}

TEST(GeminiClientTest, ErrorTexts) {
  struct Case {
    const char* name;
    int status;
    std::string statusText;
    std::string body;
    // With an error object in the body, message, status and details come from it. Otherwise the
    // whole body becomes the message and the HTTP status line the status, so an empty body leaves
    // nothing between "Message: " and the comma. Missing details print as [].
    std::string want;
  } cases[] = {
      {"gemini error object", 429, "429 Too Many Requests",
       R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED",)"
       R"("details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"37s"}]}})",
       R"(Error 429, Message: Resource has been exhausted (e.g. check quota)., Status: RESOURCE_EXHAUSTED, )"
       R"(Details: [{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"37s"}])"},
      {"gemini error without details", 500, "500 Internal Server Error",
       R"({"error":{"code":500,"message":"An internal error has occurred.","status":"INTERNAL"}})",
       "Error 500, Message: An internal error has occurred., Status: INTERNAL, Details: []"},
      {"html page", 502, "502 Bad Gateway", "<html><body>Bad Gateway</body></html>",
       "Error 502, Message: <html><body>Bad Gateway</body></html>, Status: 502 Bad Gateway, Details: []"},
      {"empty body", 503, "503 Service Unavailable", "",
       "Error 503, Message: , Status: 503 Service Unavailable, Details: []"},
      {"json without an error object", 404, "404 Not Found", R"({"message":"nope"})",
       R"(Error 404, Message: {"message":"nope"}, Status: 404 Not Found, Details: [])"},
  };
  for (const auto& c : cases) {
    HTTPClient::Response res;
    res.status = c.status;
    res.statusText = c.statusText;
    res.body = c.body;
    EXPECT_EQ(apiError(res).message(), c.want) << c.name;
  }
}

TEST(GeminiClientTest, RequestBody) {
  std::string body = generateContentBody("Mention <Zürich> & \"more\"\n", R"([{"a":1}])");
  EXPECT_EQ(body,
            "{\"contents\":[{\"parts\":[{\"text\":\"Mention \\u003cZ\xc3\xbcrich\\u003e \\u0026 \\\"more\\\"\\n\"},"
            "{\"text\":\"[{\\\"a\\\":1}]\"}]}]}\n");
  // Parsing undoes the escapes, so a reader of the body gets the prompt exactly as given.
  auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["contents"][0]["parts"][0]["text"], "Mention <Zürich> & \"more\"\n");
  EXPECT_EQ(parsed["contents"][0]["parts"][1]["text"], R"([{"a":1}])");
  EXPECT_FALSE(parsed["contents"][0].contains("role"));
}

TEST(GeminiClientTest, EndpointOnTheBaseURL) {
  HTTPClient http;
  // An empty base URL selects the public endpoint; a given one is put in front of the same path.
  EXPECT_EQ(GeminiClient(http, "k", "").endpoint(),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:generateContent");
  EXPECT_EQ(GeminiClient(http, "k", "http://127.0.0.1:9").endpoint(),
            "http://127.0.0.1:9/v1beta/models/gemini-2.0-flash:generateContent");
}

// Names itself as the base's template argument, which lets the base read kStandIn from it; the
// constant is public for that reach. The base also supplies server_.
class GeminiStandInTest : public testing::StandInTest<GeminiStandInTest> {
 public:
  static constexpr const char* kStandIn = "gemini";

 protected:
  HTTPClient http_;
};

TEST_F(GeminiStandInTest, SendsTheGenerationRequest) {
  GeminiClient client(http_, "secret-key", server_->baseURL());
  const std::string prompt = "Mention San Francisco in the summary, but don't add anything else.";
  const std::string weather = R"([{"data":{"instant":{"details":{"air_temperature":14.2}}},"time":"t"}])";
  auto answer = client.generateContent(Context::background(), prompt, weather);
  ASSERT_TRUE(answer) << answer.error().message();
  std::string text = answerText(*answer);
  EXPECT_TRUE(text.starts_with("San Francisco ")) << text;
  EXPECT_EQ(text.back(), '\n');

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["url"], "/v1beta/models/gemini-2.0-flash:generateContent");
  const auto& h = seen[0]["headers"];
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["x-goog-api-key"], "secret-key");
  EXPECT_EQ(h["user-agent"], std::string(kGeminiClientName));
  EXPECT_EQ(h["x-goog-api-client"], std::string(kGeminiClientName));
  // Equal byte for byte to the builder's output, so what the RequestBody test shows holds for the
  // bytes sent.
  EXPECT_EQ(seen[0]["body"], generateContentBody(prompt, weather));
}

TEST_F(GeminiStandInTest, FailuresBecomeErrors) {
  GeminiClient client(http_, "k", server_->baseURL());
  struct Case {
    nlohmann::json mode;
    std::string want;
  } cases[] = {
      {{{"mode", "status"}, {"status", 429}}, "Error 429, Message: Resource has been exhausted (e.g. check quota)., "
                                              "Status: RESOURCE_EXHAUSTED, Details: [{\"@type\""},
      {{{"mode", "status"}, {"status", 500}}, "Error 500, Message: An internal error has occurred."},
      {{{"mode", "html"}}, "Error 502, Message: <!DOCTYPE html>"},
      {{{"mode", "notjson"}}, "failed to decode generateContent answer \"Service temporarily unavailable"},
  };
  for (const auto& c : cases) {
    server_->setMode(c.mode);
    auto answer = client.generateContent(Context::background(), "p", "null");
    ASSERT_FALSE(answer) << c.mode;
    EXPECT_TRUE(answer.error().message().starts_with(c.want)) << answer.error().message();
  }
  GeminiClient noKey(http_, "", server_->baseURL());
  // The mode is still notjson from the last row. With it back to ok, the empty key is what brings
  // the 403.
  server_->setMode({{"mode", "ok"}});
  auto denied = noKey.generateContent(Context::background(), "p", "null");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with("Error 403, ")) << denied.error().message();
}

TEST_F(GeminiStandInTest, UnansweredRequestEndsAtItsTimeLimitOrOnCancel) {
  server_->setMode({{"mode", "hang"}});
  // The server gives no answer in this mode, so the 300ms limit is what ends the request.
  GeminiClient quick(http_, "k", server_->baseURL(), 300ms);
  auto answer = quick.generateContent(Context::background(), "p", "null");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(ErrorKind::timeout)) << answer.error().message();
  EXPECT_TRUE(answer.error().message().starts_with("Post \"" + quick.endpoint() + "\": "));

  auto ctx = Context::background();
  // Cancelled before the request is made, while the server still hangs, so the call has to end
  // through the context. The error kind tells this case from the timeout above.
  ctx->cancel();
  GeminiClient patient(http_, "k", server_->baseURL());
  answer = patient.generateContent(ctx, "p", "null");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(ErrorKind::cancelled));
}

}  // namespace
}  // namespace sunup::summaries
