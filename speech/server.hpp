#pragma once
// The local speech-to-text server: HTTP/1.1 on 127.0.0.1, one request per connection, WAV
// uploads in a multipart form. Uploads are transcribed on a pool of their own, a few at a time
// and the rest in arrival order, so that speech work never takes the threads other blocking
// work needs. What all connections together may hold is bounded; beyond it they are answered
// 503. Requests a web page may have sent (an Origin header, a Host not of this computer) are
// answered 403 before their body is read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "speech/route.hpp"

namespace speech {

// What one connection may make the server hold, how long it may keep it waiting, and what all
// of them together may take.
struct ServerLimits {
  std::size_t max_head = 65536;
  std::size_t max_body = 52428800;
  // The whole head, each read of the body and each write; never the wait for a decoder.
  std::chrono::milliseconds read_timeout{30000};
  // After an answer sent before the whole body arrived (a web page's request, too large, too many
  // uploads), the rest of the body is read and dropped for at most this long, so that a client
  // still sending reads the answer instead of a reset.
  std::chrono::milliseconds drain_time{5000};
  std::chrono::milliseconds probe_timeout{1000};  // the whole probe of a port already taken
  // Transcriptions decoding at once. Each decode runs threads of its own: the application
  // chooses this from the CPUs it may use and the threads of one decode.
  std::size_t max_decodes = 1;
  std::size_t max_connections = 1024;  // served at once; more are answered 503
  std::size_t max_held = 268435456;    // bytes of bodies, read or waiting, of all connections together
};

// Where the server's blocking work runs: routing on `blocking`; transcriptions (an engine load
// included) on `speech`, which only speech work uses.
struct ServerPools {
  asio::thread_pool& blocking;
  asio::thread_pool& speech;
};

// What the connections share.
struct SttServer {
  TranscribeFn transcribe;
  ServerPools pools;
  ServerLimits limits;
};

// The connections to serve at once in a process that may hold `open_files` descriptors: what
// the rest of the program needs (its children's pipes, its database and web connections, the
// toolkit's own) is left to it, so a flood of connections here cannot take it down too.
std::size_t connection_cap(std::uint64_t open_files);

enum class ServeOutcome {
  serving,           // bound; the accept loop runs as a task of its own
  served_by_engine,  // the port answers /health like a compatible engine
  unavailable,       // neither (the warning is logged)
};

// Binds 127.0.0.1:port and starts the accept loop on the awaiting task's executor; when the
// port is taken, probes it and logs what it found. Ends once that is settled.
asio::awaitable<ServeOutcome> serve_local_stt(std::uint16_t port, TranscribeFn transcribe, ServerPools pools,
                                              ServerLimits limits = {});

// Accepts connections until the listener is closed; each gets a task of its own that reads one
// request, answers it and closes the connection.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener,
                                  std::shared_ptr<const SttServer> server);

// Writes the whole response within `limit`; throws asio::system_error on failure or timeout.
asio::awaitable<void> write_response(asio::ip::tcp::socket& connection, const Response& response,
                                     std::chrono::milliseconds limit);

}  // namespace speech
