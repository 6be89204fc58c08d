/*
 * Changes one degraded note in place under the slot's mutex, so concurrent updates to other keys
 * survive.
 */
#include "prepare/context.hpp"

namespace bm::prepare {

void set_degraded(const ShellContext& context, const std::string& key,
                  std::optional<std::string> text) {
  context.degraded.update([&](std::map<std::string, std::string>& notes) {
    if (text) {
      notes[key] = std::move(*text);
    } else {
      // An absent key is no error.
      notes.erase(key);
    }
  });
}

}  // namespace bm::prepare
