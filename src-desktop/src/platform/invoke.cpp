/*
 * Makes sure a command call is answered once, whichever thread or copy of the reply does it.
 * make_reply puts the delivery function in a shared state; the first answer flips that state's
 * flag and delivers, and dropping the last copy unanswered delivers a rejection.
 */
#include "platform/invoke.hpp"

#include <atomic>

#include <fmt/format.h>

namespace bm::platform {

struct Reply::State {
  explicit State(std::function<void(bool, std::string)> d) : deliver(std::move(d)) {}
  ~State() {
    // A handler that forgot its call must not leave the page's promise hanging for ever.
    if (!answered.exchange(true)) deliver(false, "the command gave no answer");
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::atomic<bool> answered{false};
  std::function<void(bool, std::string)> deliver;
};

Reply make_reply(std::function<void(bool ok, std::string text)> deliver) {
  return Reply(std::make_shared<Reply::State>(std::move(deliver)));
}

void Reply::resolve(nlohmann::json value) const {
  // The exchange tests and claims the answer in one step, so of two racing threads only one
  // delivers. A default-made Reply has no state and ignores the call.
  if (!state_ || state_->answered.exchange(true)) return;
  // Invalid UTF-8 becomes replacement characters; the strict default would throw here, with the
  // answer already claimed.
  state_->deliver(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::resolve_json(std::string json_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->deliver(true, std::move(json_text));
}

void Reply::reject(std::string message) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->deliver(false, std::move(message));
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

base::Result<std::string> text_arg(const Invocation& call, std::string_view key) {
  // Arguments that are not an object count as missing; an empty text is accepted.
  const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (it == call.args.end())
    return base::Failure{fmt::format("invalid argument `{}` of command `{}`: it is missing", key, call.command)};
  if (!it->is_string())
    return base::Failure{fmt::format("invalid argument `{}` of command `{}`: a text is required", key, call.command)};
  return it->get<std::string>();
}

}  // namespace bm::platform
