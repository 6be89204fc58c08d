/*
 * Answers the HTTP requests of a local transcription service with JSON. parse_request_head and
 * browser_refusal work on the request head alone and are for the caller to use, as route() calls
 * neither. For an upload, route() has read_upload_form pull the audio and language out of the
 * multipart body, then transcribe_form decodes and resamples the audio and passes it to the
 * supplied transcribe function. Failures become a Response through error_response, and
 * response_bytes turns any Response into the bytes to send.
 */
#include "speech/route.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/text.hpp"
#include "speech/audio.hpp"
#include "speech/multipart.hpp"
#include "speech/wav.hpp"

namespace speech {
namespace {

// The longest boundary the multipart format allows.
constexpr std::size_t kLongestBoundary = 70;

constexpr std::string_view kModels =
    R"({"object":"list","data":[{"id":"whisper-1","object":"model","owned_by":"on-device"}]})";

// Decimal digits with an optional leading "+"; none on anything else or on overflow.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  if (!base::parse_unsigned(text, UINT64_MAX, value)) return std::nullopt;
  return value;
}

std::string json_text(const nlohmann::json& value) {
  // Compact output with non-ASCII text left as it is. The replace handler matters: by default
  // dump() throws on invalid UTF-8, which a transcript or an error text might contain.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The boundary parameter of a multipart content type, quotes removed.
std::optional<std::string> boundary_of(std::string_view content_type) {
  std::size_t start = 0;
  // The last parameter sets semi to the full size, so start ends one past it and stops the loop.
  // The media type itself has no "=" and is passed over.
  while (start <= content_type.size()) {
    std::size_t semi = content_type.find(';', start);
    if (semi == std::string_view::npos) semi = content_type.size();
    const std::string_view param = base::trim_ascii(content_type.substr(start, semi - start));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && base::equals_ignore_case(base::trim_ascii(param.substr(0, eq)), "boundary")) {
      return std::string(base::strip_quotes(base::trim_ascii(param.substr(eq + 1))));
    }
    start = semi + 1;
  }
  return std::nullopt;
}

// The path as routed: without its query and without trailing slashes.
std::string_view route_path(std::string_view path) {
  // The query goes first, or the slash in "/v1/models/?x=1" would not be at the end. A bare "/"
  // becomes empty. The result points into the caller's text.
  path = path.substr(0, path.find('?'));
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

base::Result<UploadForm, Response> read_upload_form(const Request& request) {
  // Only the comparison uses the lower-cased copy. Boundaries are case-sensitive, so boundary_of
  // gets the original header.
  const auto boundary = base::ascii_lower(request.content_type).starts_with("multipart/form-data")
                            ? boundary_of(request.content_type)
                            : std::nullopt;
  if (!boundary || boundary->size() > kLongestBoundary) return error_response(400, "expected multipart/form-data");
  auto parts = parse_multipart(request.body, *boundary);
  MultipartPart* file = nullptr;
  const MultipartPart* language_part = nullptr;
  // The first part of each name wins and later ones are ignored. The pointers stay valid because
  // the list does not change afterwards.
  for (auto& part : parts) {
    if (file == nullptr && part.name == "file") file = &part;
    if (language_part == nullptr && part.name == "language") language_part = &part;
  }
  if (file == nullptr) return error_response(400, "missing the 'file' part");
  UploadForm form;
  if (language_part != nullptr) {
    const std::string text = base::utf8_lossy(language_part->data);
    const std::string_view trimmed = base::trim_ascii(text);
    // A blank language counts as not given.
    if (!trimmed.empty()) form.language = std::string(trimmed);
  }
  // Moved rather than copied, as uploads can be large; parts is not used again.
  form.file = std::move(file->data);
  return form;
}

Response transcribe_form(const UploadForm& form, const TranscribeFn& transcribe) {
  auto wav = read_wav(form.file);
  if (!wav.ok()) {
    return error_response(
        415, fmt::format("on-device transcription accepts WAV (PCM16/float32) only: {}", wav.error()));
  }
  std::vector<float> samples = std::move(wav.value().samples);
  // Audio already at the engine's rate goes through untouched.
  if (wav.value().sample_rate != kEngineRate) {
    samples = Resampler(wav.value().sample_rate).resample(samples);
  }
  const base::Result<std::string> result = transcribe(samples, form.language);
  if (!result) {
    const std::string& message = result.error();
    // The start of the error text is a contract with the transcribe function: "model:" and
    // "disabled:" mean the service cannot work now and give 503, anything else gives 500.
    const bool unavailable = message.starts_with("model:") || message.starts_with("disabled:");
    return error_response(unavailable ? 503 : 500, message);
  }
  return {200, json_text({{"text", *result}})};
}

RequestHead parse_request_head(std::string_view bytes) {
  RequestHead head;
  // The views below point into this copy, so whatever the head keeps is copied into strings of its
  // own.
  const std::string text = base::utf8_lossy(bytes);
  std::string_view rest = text;
  bool first = true;
  std::string length_value;
  bool has_length = false;
  std::string encoding;
  while (true) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // The request line is split by white space into method and path; a missing word leaves its
    // field at the default. Later lines without a colon are ignored.
    if (first) {
      const auto words = base::split_whitespace_ascii(line);
      if (!words.empty()) head.method = std::string(words[0]);
      if (words.size() > 1) head.path = std::string(words[1]);
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = base::ascii_lower(base::trim_ascii(line.substr(0, colon)));
      const std::string_view value = base::trim_ascii(line.substr(colon + 1));
      if (name == "content-type") {
        head.content_type = std::string(value);
      } else if (name == "content-length") {
        length_value = std::string(value);
        has_length = true;
      } else if (name == "transfer-encoding") {
        encoding = std::string(value);
      } else if (name == "origin") {
        head.origin = std::string(value);
      } else if (name == "host") {
        // Must run before host is assigned, or the first Host header would already count as a
        // repeat.
        head.repeated_host = head.repeated_host || head.host.has_value();
        head.host = std::string(value);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  if (has_length) head.content_length = parse_length(length_value);
  head.chunked = base::header_has_token(base::ascii_lower(encoding), "chunked");
  return head;
}

// Takes the path as received, with query and trailing slashes. The method must be upper-case.
bool is_transcription(std::string_view method, std::string_view path) {
  path = route_path(path);
  return method == "POST" && (path == "/v1/audio/transcriptions" || path == "/audio/transcriptions");
}

std::optional<Response> browser_refusal(const RequestHead& head, std::uint16_t port) {
  // The header's presence is enough, whatever its value.
  if (head.origin) return error_response(403, "requests from web pages are not accepted");
  // A web page whose own name resolves to this machine still sends that name as Host, so only
  // loopback names pass. A missing or repeated header becomes an empty string, which matches none
  // of them.
  const std::string host = head.host && !head.repeated_host ? base::ascii_lower(base::trim_ascii(*head.host)) : std::string();
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The port is required: on port 8080 "localhost:8080" passes and "localhost" does not. No
    // value means the request may go on.
    if (host == fmt::format("{}:{}", name, port)) return std::nullopt;
  }
  return error_response(
      403, fmt::format("the Host header must be 127.0.0.1:{0}, localhost:{0} or [::1]:{0}", port));
}

Response route(const Request& request, const TranscribeFn& transcribe) {
  const std::string_view path = route_path(request.path);
  if (is_transcription(request.method, request.path)) {
    const auto form = read_upload_form(request);
    // The error side of the result is already a finished Response.
    if (!form) return form.error();
    return transcribe_form(*form, transcribe);
  }
  if (request.method == "GET" && (path == "/health" || path == "/v1/health")) {
    return {200, R"({"status":"ok"})"};
  }
  if (request.method == "GET" && path == "/v1/models") return {200, std::string(kModels)};
  // A known path with the wrong method also ends here, as 404.
  return error_response(404, "not found");
}

Response error_response(std::uint16_t status, std::string_view message) {
  // The doubled braces make objects, giving {"error":{"message":"not found"}}; with single ones
  // the inner pair would become an array.
  return {status, json_text({{"error", {{"message", message}}}})};
}

// A status without a case gets the text for 500, so a new status needs its own line here.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

std::string response_bytes(const Response& response) {
  // Content-Length counts bytes, not characters, which is what size() gives. The header announces
  // a close, so each connection carries one response.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      response.status, reason_phrase(response.status), response.body.size(), response.body);
}

}  // namespace speech
