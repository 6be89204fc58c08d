#pragma once
// The local speech-to-text server: HTTP/1.1 on 127.0.0.1, one request per connection, WAV
// uploads in a multipart form, transcription on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "dictation/route.hpp"

namespace dictation {

// What one connection may make the server hold, and how long it may keep it waiting.
struct ServerLimits {
  std::size_t max_head = 65536;
  std::size_t max_body = 52428800;
  std::chrono::milliseconds read_timeout{30000};  // each read and each write
  std::chrono::milliseconds probe_timeout{1000};  // the whole probe of a port already taken
};

// What the connections share.
struct SttServer {
  TranscribeFn transcribe;
  asio::thread_pool& blocking;
  ServerLimits limits;
};

enum class ServeOutcome {
  serving,           // bound; the accept loop runs as a task of its own
  served_by_engine,  // the port answers /health like a compatible engine
  unavailable,       // neither (the warning is logged)
};

// Binds 127.0.0.1:port and starts the accept loop on the awaiting task's executor; when the
// port is taken, probes it and logs what it found. Ends once that is settled.
asio::awaitable<ServeOutcome> serve_local_stt(std::uint16_t port, TranscribeFn transcribe,
                                              asio::thread_pool& blocking, ServerLimits limits = {});

// Accepts connections until the listener is closed; one handle_connection task each.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener,
                                  std::shared_ptr<const SttServer> server);

// Reads one request, answers it and closes the connection.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket connection,
                                        std::shared_ptr<const SttServer> server);

// Writes the whole response within `limit`; throws asio::system_error on failure or timeout.
asio::awaitable<void> write_response(asio::ip::tcp::socket& connection, const Response& response,
                                     std::chrono::milliseconds limit);

}  // namespace dictation
