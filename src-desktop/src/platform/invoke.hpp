#pragma once
// One command call from a page, as the application's command handler sees it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace bm::platform {

// The answer side of a call. Copies share one answer: the first resolve/reject wins, later ones
// are ignored. Callable from any thread (the answer is delivered on the main thread). A call whose
// every copy is dropped unanswered is rejected with "the command gave no answer".
class Reply {
 public:
  struct State;
  Reply() = default;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void resolve(nlohmann::json value) const;
  // Answers with JSON text that the caller has already written, so that its member order (a
  // typed record's field order) reaches the page unchanged. The text must be valid JSON.
  void resolve_json(std::string json_text) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;   // exact name as the page sent it
  nlohmann::json args;   // always an object (empty when the page sent none)
  std::string window;    // label of the window whose page called
  std::string url;       // URL of the calling page (from our side of the bridge)
  bool local = false;    // the page is one of the embedded pages
  Reply reply;
};

// A reply whose answer goes to `deliver` once, on the thread that answers: ok with the JSON text
// of the value, or not ok with the error text. The bridge makes its replies this way; so can the
// tests of a command handler.
Reply make_reply(std::function<void(bool ok, std::string text)> deliver);

// The framework's argument error, for a handler: the text under `key`, or the failure to send
// back ("invalid argument `language` of command `ui_language_changed`: a text is required").
base::Result<std::string> text_arg(const Invocation& call, std::string_view key);

}  // namespace bm::platform
