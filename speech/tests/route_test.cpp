#include "speech/route.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/multipart.hpp"

namespace speech {
namespace {

using namespace std::string_literals;

// Each pair holds the parameters of a Content-Disposition header and the part's data, both put in
// as they are. The caller thus controls the quoting and can send malformed names. The line end
// after the data belongs to the delimiter, not to the data.
std::string form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [disposition, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// A 16-bit mono WAV of `samples` at `rate`.
std::string wav16(std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  // Writes the low byte first, as RIFF wants: le(16000, 4) gives 80 3E 00 00, since 16000 is
  // 0x3E80.
  auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  std::string data;
  // The cast keeps the two's complement bits, so -16384 becomes 0xC000 and is written as 00 C0.
  for (const auto s : samples) data += le(static_cast<std::uint16_t>(s), 2);
  // In order: format 1 (PCM), one channel, the rate, bytes per second (two per sample), bytes per
  // frame and bits per sample. They add up to the 16 bytes declared as the chunk's length.
  const std::string fmt_body = le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2);
  const std::string chunks = "fmt " + le(16, 4) + fmt_body + "data" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
  // The RIFF length leaves out its own 8-byte header but counts "WAVE". For two samples the chunks
  // take 24 + 12 = 36 bytes, so the field says 40 and the file is 48 bytes long.
  return "RIFF" + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// A transcriber of the test's own: remembers what it was given and answers as told.
struct FakeEngine {
  base::Result<std::string> answer = std::string("hello there");
  std::vector<float> samples;
  std::optional<std::string> language;
  int calls = 0;

  // The returned function points back at this object, so the engine has to outlive it and one
  // engine can gather several calls. The samples are copied because a span owns nothing and may
  // dangle once route() returns.
  TranscribeFn fn() {
    return [this](std::span<const float> s, const std::optional<std::string>& lang) {
      ++calls;
      samples.assign(s.begin(), s.end());
      language = lang;
      return answer;
    };
  }
};

// The boundary goes into the header only; the body was built with its own. Passing two different
// ones is how a test makes a mismatched upload.
Request upload(const std::string& body, const std::string& boundary = "XyZ") {
  return {"POST", "/v1/audio/transcriptions", "multipart/form-data; boundary=" + boundary, body};
}

// parse throws on text that is not JSON, so a malformed body fails the test here.
nlohmann::json json_of(const Response& r) { return nlohmann::json::parse(r.body); }

TEST(Route, AnswersHealthModelsAndUnknownPaths) {
  FakeEngine engine;
  struct Case {
    const char* method;
    const char* path;
    std::uint16_t status;
    std::string body;
  };
  const std::string models =
      R"({"object":"list","data":[{"id":"whisper-1","object":"model","owned_by":"on-device"}]})";
  // The query and trailing slashes are cut before matching, and the /v1 prefix may be left out.
  // The method is compared with its case, so "get" finds nothing, and a wrong method on a known
  // path is a 404 too.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, R"({"status":"ok"})"},
      {"GET", "/health?x=1", 200, R"({"status":"ok"})"},
      {"GET", "/v1/health//", 200, R"({"status":"ok"})"},
      {"GET", "/v1/models", 200, models},
      {"GET", "/v1/models/", 200, models},
      {"get", "/health", 404, R"({"error":{"message":"not found"}})"},
      {"POST", "/health", 404, R"({"error":{"message":"not found"}})"},
      {"GET", "/v1/audio/transcriptions", 404, R"({"error":{"message":"not found"}})"},
      {"GET", "/", 404, R"({"error":{"message":"not found"}})"},
      {"GET", "", 404, R"({"error":{"message":"not found"}})"},
      {"DELETE", "/v1/models", 404, R"({"error":{"message":"not found"}})"},
  };
  for (const auto& c : cases) {
    const auto r = route({c.method, c.path, "", ""}, engine.fn());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  // None of these paths may start a transcription.
  EXPECT_EQ(engine.calls, 0);
}

TEST(Route, RejectsUploadsThatAreNotUsableForms) {
  FakeEngine engine;
  const std::string wav = wav16(16000, {100, 200});
  struct Case {
    const char* name;
    Request request;
    std::uint16_t status;
    std::string message;
  };
  // Two kinds of refusal: 400 when the form cannot be read or has no part called exactly "file",
  // and 415 when that part is there but its audio is unusable. A boundary may have at most 70
  // characters, so 71 counts as no usable boundary. The MP3 bytes need the s suffix, because a
  // plain literal would end at the first NUL.
  const std::vector<Case> cases = {
      {"no content type", {"POST", "/v1/audio/transcriptions", "", ""}, 400, "expected multipart/form-data"},
      {"json", {"POST", "/v1/audio/transcriptions", "application/json", "{}"}, 400, "expected multipart/form-data"},
      {"no boundary", {"POST", "/v1/audio/transcriptions", "multipart/form-data", ""}, 400,
       "expected multipart/form-data"},
      {"no file part", upload(form("XyZ", {{R"(name="model")", "whisper-1"}})), 400, "missing the 'file' part"},
      {"file part named otherwise", upload(form("XyZ", {{R"(name="File"; filename="a.wav")", wav}})), 400,
       "missing the 'file' part"},
      {"wrong boundary", upload(form("XyZ", {{R"(name="file")", wav}}), "other"), 400, "missing the 'file' part"},
      {"a boundary longer than the format allows",
       upload(form(std::string(71, 'b'), {{R"(name="file")", wav}}), std::string(71, 'b')), 400,
       "expected multipart/form-data"},
      {"not a WAV", upload(form("XyZ", {{R"(name="file"; filename="a.mp3")", "ID3\x03\0\0\0\0\0\0\xff\xfb"s}})), 415,
       "on-device transcription accepts WAV (PCM16/float32) only: not a RIFF/WAVE file"},
      {"rate out of range", upload(form("XyZ", {{R"(name="file")", wav16(4000, {1})}})), 415,
       "on-device transcription accepts WAV (PCM16/float32) only: unsupported sample rate 4000 Hz"},
  };
  for (const auto& c : cases) {
    const auto r = route(c.request, engine.fn());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json_of(r)["error"]["message"], c.message) << c.name;
  }
  // Every refusal has to come before the engine is asked, so a bad upload costs no transcription.
  EXPECT_EQ(engine.calls, 0);
}

TEST(Route, TranscribesTheFilePartWithItsLanguage) {
  FakeEngine engine;
  const std::string wav = wav16(16000, {16384, -16384, 8192});
  // Both names appear twice and the first one counts: the engine must get three samples, not one,
  // and "de", not "fr". The language also shows that a field is trimmed, line end included.
  const auto body = form("b0und", {{R"(name="model")", "whisper-1"},
                                   {R"(name="file"; filename="speech.wav")", wav},
                                   {R"(name="file"; filename="second.wav")", wav16(16000, {1})},
                                   {R"(name="language")", "  de \r\n"},
                                   {R"(name="language")", "fr"}});
  for (const char* path : {"/v1/audio/transcriptions", "/v1/audio/transcriptions/", "/audio/transcriptions?x"}) {
    // The media type and the parameter names match in any case, the boundary may be quoted, and a
    // parameter before it is passed over. The boundary's value itself keeps its case.
    const auto r = route({"POST", path, R"(Multipart/Form-Data; charset=utf-8; Boundary="b0und")", body}, engine.fn());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"text":"hello there"})") << path;
    // Samples are divided by 32768: 16384 gives 0.5 and 8192 gives 0.25. These are exact in
    // binary, so comparing floats for equality works.
    EXPECT_EQ(engine.samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
    EXPECT_EQ(engine.language, "de");
  }
}

TEST(Route, BlankOrMissingLanguageIsNoLanguageAndOtherRatesAreResampled) {
  FakeEngine engine;
  std::vector<std::int16_t> tone(4800);
  // A ramp makes a sample's position readable from its value, at least up to 99.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(i % 100);
  const auto r = route(upload(form("XyZ", {{R"(name="file")", wav16(48000, tone)}, {R"(name="language")", " \t "}})),
                       engine.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(engine.language, std::nullopt);
  // The engine works at 16000 Hz, a third of 48000, so 4800 samples become 1600. Output sample 1
  // falls on input sample 3, whose value is 3, hence 3/32768.
  EXPECT_EQ(engine.samples.size(), 1600u);
  EXPECT_EQ(engine.samples[1], 3.0f / 32768.0f);
}

TEST(Route, TranscriptionErrorsChooseTheStatus) {
  struct Case {
    std::string error;
    std::uint16_t status;
  };
  // The text before the colon chooses the status: "model:" and "disabled:" mean the service cannot
  // work just now (503), everything else is a 500. The match respects case, and the whole text,
  // prefix included, reaches the client.
  const std::vector<Case> cases = {
      {"model: the speech model is not installed", 503},
      {"disabled: dictation is shutting down", 503},
      {"Model: capitalised is another error", 500},
      {"whisper failed", 500},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.answer = base::Failure{c.error};
    const auto r = route(upload(form("XyZ", {{R"(name="file")", wav16(16000, {1, 2})}})), engine.fn());
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.body, nlohmann::json({{"error", {{"message", c.error}}}}).dump()) << c.error;
  }
}

TEST(Route, TranscriptWithBrokenUtf8IsStillJson) {
  FakeEngine engine;
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. By default nlohmann's
  // dump throws on that; here the stray byte has to become U+FFFD, the bytes EF BF BD, so that the
  // rest of the transcript still arrives.
  engine.answer = std::string("caf\xc3");
  const auto r = route(upload(form("XyZ", {{R"(name="file")", wav16(16000, {1})}})), engine.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["text"], "caf\xEF\xBF\xBD");
}

// The other side of the limit: 70 characters pass, where the rejection table shows 71 refused.
TEST(Route, TheLongestBoundaryTheFormatAllowsIsRead) {
  FakeEngine engine;
  const std::string boundary(70, 'b');
  const auto r = route(upload(form(boundary, {{R"(name="file")", wav16(16000, {100, 200})}}), boundary), engine.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(engine.calls, 1);
}

TEST(ParseMultipart, SplitsPartsAsTheyStand) {
  struct Case {
    const char* name;
    std::string body;
    std::string boundary;
    std::vector<MultipartPart> parts;
  };
  // A delimiter counts wherever it stands, even in mid-line, and one line end before it is taken
  // off the data. In the binary case the data ends in two of them and keeps the first. In the
  // near-miss case the delimiter is "--ab-ab": the attempt at offset 1 fails after "--ab-", and
  // the real match starts at offset 5, inside the bytes just compared. A search that jumped past
  // them would lose the part.
  const std::vector<Case> cases = {
      {"two parts",
       "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B\r\n"
       "content-DISPOSITION : form-data; filename=\"x.wav\"; name=b\r\nContent-Type: audio/wav\r\n\r\ntwo\r\n--B--\r\n",
       "B",
       {{"a", std::nullopt, "one"}, {"b", "x.wav", "two"}}},
      {"no delimiter", "just text", "B", {}},
      {"closing delimiter only", "--B--\r\n", "B", {}},
      {"headers never end", "--B\r\nContent-Disposition: form-data; name=a\r\nxx", "B", {}},
      {"last part without delimiter is dropped",
       "--B\r\nContent-Disposition: form-data; name=a\r\n\r\none\r\n--B\r\nContent-Disposition: form-data; name=b\r\n\r\ntwo",
       "B",
       {{"a", std::nullopt, "one"}}},
      {"no line end before the delimiter", "--B\r\n\r\nraw--B--", "B", {{"", std::nullopt, "raw"}}},
      {"case-sensitive parameter names",
       "--B\r\nContent-Disposition: form-data; Name=\"a\"; FILENAME=\"f\"\r\n\r\nx\r\n--B--", "B",
       {{"", std::nullopt, "x"}}},
      {"binary data keeps its bytes", "--B\r\n\r\n\0\r\n\xff\r\n\r\n--B--"s, "B", {{"", std::nullopt, "\0\r\n\xff\r\n"s}}},
      {"one byte after the delimiter", "--B\r\n\r\nx\r\n--Bz", "B", {{"", std::nullopt, "x"}}},
      // The search goes on from within a near miss: "--ab-" begins both the miss and the match.
      {"a delimiter that repeats its beginning", "---ab--ab-ab\r\n\r\nx\r\n--ab-ab--", "ab-ab", {{"", std::nullopt, "x"}}},
  };
  for (const auto& c : cases) {
    const auto parts = parse_multipart(c.body, c.boundary);
    // An ASSERT, because the loop indexes both lists by the same number.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, c.parts[i].name) << c.name << " " << i;
      EXPECT_EQ(parts[i].file_name, c.parts[i].file_name) << c.name << " " << i;
      EXPECT_EQ(parts[i].data, c.parts[i].data) << c.name << " " << i;
    }
  }
}

TEST(RequestHead, ReadsMethodPathAndTheThreeHeaders) {
  struct Case {
    const char* name;
    std::string head;
    RequestHead expected;
  };
  // The head comes without its closing blank line. For a repeated Content-Length the last one
  // decides even when it is bad, so "5" then "9x" leaves no length and not 5. The largest accepted
  // value is 2^64 - 1; one more overflows and also means none. Origin and Host tell an empty value
  // from an absent header, which the browser check depends on.
  const std::vector<Case> cases = {
      {"plain",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=a\r\n"
       "Content-Length: 42",
       {"POST", "/v1/audio/transcriptions", "multipart/form-data; boundary=a", 42, false, std::nullopt, "x"}},
      {"empty", "", {"", "", "", std::nullopt, false, std::nullopt, std::nullopt}},
      {"method only", "GET", {"GET", "", "", std::nullopt, false, std::nullopt, std::nullopt}},
      {"names trimmed and folded, values trimmed",
       "GET / HTTP/1.1\r\n  CONTENT-length :  +7 \r\nTransfer-Encoding: gzip, Chunked",
       {"GET", "/", "", 7, true, std::nullopt, std::nullopt}},
      {"later header replaces earlier", "GET / HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 9",
       {"GET", "/", "", 9, false, std::nullopt, std::nullopt}},
      {"later bad length means none", "GET / HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 9x",
       {"GET", "/", "", std::nullopt, false, std::nullopt, std::nullopt}},
      {"overflow means none", "GET / HTTP/1.1\r\ncontent-length: 18446744073709551616",
       {"GET", "/", "", std::nullopt, false, std::nullopt, std::nullopt}},
      {"largest length", "GET / HTTP/1.1\r\ncontent-length: 18446744073709551615",
       {"GET", "/", "", 18446744073709551615ull, false, std::nullopt, std::nullopt}},
      {"negative length means none", "GET / HTTP/1.1\r\ncontent-length: -1", {"GET", "/", "", std::nullopt, false, std::nullopt, std::nullopt}},
      {"lines without colon ignored", "GET / HTTP/1.1\r\ngarbage\r\ncontent-type:text/plain",
       {"GET", "/", "text/plain", std::nullopt, false, std::nullopt, std::nullopt}},
      {"origin and host, even empty", "GET / HTTP/1.1\r\nORIGIN:\r\nhost:  127.0.0.1:8790 ",
       {"GET", "/", "", std::nullopt, false, "", "127.0.0.1:8790"}},
  };
  for (const auto& c : cases) {
    const auto h = parse_request_head(c.head);
    EXPECT_EQ(h.method, c.expected.method) << c.name;
    EXPECT_EQ(h.path, c.expected.path) << c.name;
    EXPECT_EQ(h.content_type, c.expected.content_type) << c.name;
    EXPECT_EQ(h.content_length, c.expected.content_length) << c.name;
    EXPECT_EQ(h.chunked, c.expected.chunked) << c.name;
    EXPECT_EQ(h.origin, c.expected.origin) << c.name;
    EXPECT_EQ(h.host, c.expected.host) << c.name;
  }
}

TEST(ResponseBytes, StatusLineReasonAndLength) {
  // 418 stands for any status outside the table: it gets the reason of a 500 while the number
  // stays as given.
  const std::vector<std::pair<std::uint16_t, const char*>> reasons = {
      {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {431, "Request Header Fields Too Large"},
      {503, "Service Unavailable"}, {500, "Internal Server Error"}, {418, "Internal Server Error"}};
  for (const auto& [status, reason] : reasons) EXPECT_EQ(reason_phrase(status), reason) << status;
  // Content-Length counts bytes, not characters: the é takes two, so the 12 characters of this
  // body make 13.
  EXPECT_EQ(response_bytes({200, "{\"text\":\"\xc3\xa9\"}"}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\n{\"text\":\"\xc3\xa9\"}");
  EXPECT_EQ(error_response(413, "request too large").body, R"({"error":{"message":"request too large"}})");
}

// What a web page can send: a cross-site post carries its Origin ("null" from a sandboxed frame
// or a file), and a rebound name arrives as its own Host. Tools that call the service by address
// send neither.
TEST(BrowserRefusal, OriginOrAForeignHostIsRefused) {
  const std::string host_message =
      R"({"error":{"message":"the Host header must be 127.0.0.1:8790, localhost:8790 or [::1]:8790"}})";
  const std::string origin_message = R"({"error":{"message":"requests from web pages are not accepted"}})";
  // Any Origin header is enough to refuse, even an empty one or the service's own address. Host
  // must equal one of the three addresses with the port, ignoring case; a prefix, a missing port
  // or a trailing dot fails. Two Host headers are refused even when they agree, so the parsed head
  // has to show that there were two and cannot just keep the last, as it does for Content-Length.
  const struct {
    const char* name;
    const char* headers;
    std::optional<std::string> refusal;
  } cases[] = {
      {"curl by address", "Host: 127.0.0.1:8790", std::nullopt},
      {"by name", "Host: localhost:8790", std::nullopt},
      {"by name in capitals", "Host: LocalHost:8790", std::nullopt},
      {"IPv6 loopback", "Host: [::1]:8790", std::nullopt},
      {"another site's page", "Host: 127.0.0.1:8790\r\nOrigin: https://example.com", origin_message},
      {"a sandboxed page", "Host: 127.0.0.1:8790\r\nOrigin: null", origin_message},
      {"an empty origin", "Host: 127.0.0.1:8790\r\nOrigin:", origin_message},
      {"this service's own origin", "Host: 127.0.0.1:8790\r\nOrigin: http://127.0.0.1:8790", origin_message},
      {"a rebound name", "Host: rebind.example:8790", host_message},
      {"another port", "Host: 127.0.0.1:8791", host_message},
      {"no port", "Host: 127.0.0.1", host_message},
      {"a name that only begins like ours", "Host: localhost.example:8790", host_message},
      {"no Host", "Content-Length: 0", host_message},
      {"an empty Host", "Host:", host_message},
      {"a name with its trailing dot", "Host: localhost.:8790", host_message},
      {"IPv6 loopback without the port", "Host: [::1]", host_message},
      {"IPv6 loopback, another port", "Host: [::1]:8791", host_message},
      {"an outside name, then ours", "Host: rebind.example:8790\r\nHost: 127.0.0.1:8790", host_message},
      {"ours, then an outside name", "Host: 127.0.0.1:8790\r\nHost: rebind.example:8790", host_message},
      {"ours twice", "Host: 127.0.0.1:8790\r\nHost: 127.0.0.1:8790", host_message},
  };
  for (const auto& c : cases) {
    const auto head = parse_request_head(std::string("POST /v1/audio/transcriptions HTTP/1.1\r\n") + c.headers);
    // The port is a parameter and appears in the Host message, so it has to be the 8790 written in
    // the expected text.
    const auto refusal = browser_refusal(head, 8790);
    // An ASSERT on presence, because the lines below read both values.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << c.name;
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 403) << c.name;
    EXPECT_EQ(refusal->body, *c.refusal) << c.name;
  }
}

TEST(Route, OnlyUploadsCountAsTranscriptions) {
  const struct {
    const char* method;
    const char* path;
    bool transcription;
  } cases[] = {
      {"POST", "/v1/audio/transcriptions", true}, {"POST", "/audio/transcriptions/?x=1", true},
      {"post", "/v1/audio/transcriptions", false}, {"GET", "/v1/audio/transcriptions", false},
      {"POST", "/health", false},                 {"POST", "/v1/audio/translations", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transcription(c.method, c.path), c.transcription) << c.method << c.path;
}

}  // namespace
}  // namespace speech
