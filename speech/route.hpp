#pragma once
// What the local speech-to-text server answers: parsing a request head and routing a whole
// request to its JSON response. No sockets here; `route` runs on the blocking pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace speech {

// Transcribes 16000 Hz mono samples; `language` is the request's own choice, when it made one.
// Called from several blocking-pool threads at once. The transcript, or the reason there is
// none: errors beginning "model:" or "disabled:" mean the engine is not available (answered
// 503); any other error is a failure (500).
using TranscribeFn = std::function<base::Result<std::string>(std::span<const float> samples,
                                                             const std::optional<std::string>& language)>;

struct Request {
  std::string method;
  std::string path;
  std::string content_type;  // empty when the header is absent
  std::string body;
};

struct Response {
  std::uint16_t status = 200;
  std::string body;  // JSON
};

// What the connection reader needs from a request head (the bytes before the blank line).
struct RequestHead {
  std::string method;
  std::string path;
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::optional<std::string> origin;  // present only when the request names one
  std::optional<std::string> host;
  // More than one Host header: which of them a client or a proxy on the way meant is unknown.
  bool repeated_host = false;
};

RequestHead parse_request_head(std::string_view head);

// Whether a request is an upload to transcribe (the one kind that needs a decoder).
bool is_transcription(std::string_view method, std::string_view path);

// The 403 for a request a web page may have sent, or none. Browsers add an Origin header to
// cross-site posts and cannot forge it; a Host other than this computer's own names for the
// service's port is a page that rebound a name of its own to 127.0.0.1. Decided on the head
// alone, so that nothing of the body is read for such a request.
std::optional<Response> browser_refusal(const RequestHead& head, std::uint16_t port);

Response route(const Request& request, const TranscribeFn& transcribe);

// What `route` reads of an upload's form before it transcribes: the file part's data and the
// language the request asks for.
struct UploadForm {
  std::string file;
  std::optional<std::string> language;
};

// The first half of an upload's route: its form, or the answer that refuses it. Needs no decoder.
base::Result<UploadForm, Response> read_upload_form(const Request& request);

// The second half: the WAV file of the form, resampled and transcribed.
Response transcribe_form(const UploadForm& form, const TranscribeFn& transcribe);

// {"error": {"message": message}}
Response error_response(std::uint16_t status, std::string_view message);

std::string_view reason_phrase(std::uint16_t status);

// The status line, the headers (JSON, length, "Connection: close") and the body.
std::string response_bytes(const Response& response);

}  // namespace speech
