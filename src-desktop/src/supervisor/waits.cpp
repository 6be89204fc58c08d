/*
 * Splits the text at commas and hands each name and parsed number to a callback, in text order.
 * The callback in apply_test_waits writes straight into the caller's config and timing, so fields
 * not named keep their values and a later pair overwrites an earlier one.
 */
#include "supervisor/waits.hpp"

#include <charconv>
#include <cstdint>

namespace bm::supervisor {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

void for_each_test_wait(std::string_view text,
                        const std::function<void(std::string_view name, Duration wait)>& apply) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    // Without the npos case, npos + 1 would wrap to 0 and the last pair would repeat forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trimmed(pair.substr(0, eq));
    const std::string_view digits = trimmed(pair.substr(eq + 1));
    std::uint64_t ms = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The end check rejects trailing characters: "500ms" parses 500 but stops at "m". A minus sign
    // or a number beyond 64 bits sets error.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    apply(name, std::chrono::milliseconds(ms));
  }
}

void apply_test_waits(std::string_view text, SupervisorConfig& config, HostTiming& timing) {
  for_each_test_wait(text, [&](std::string_view name, Duration d) {
    // Order matters: "start_deadline=500,start_deadline.db=2000" leaves db at 2000 and the others
    // at 500; reversed, all three get 500.
    if (name == "start_deadline") config.start_deadline = {d, d, d};
    else if (name == "start_deadline.db") config.start_deadline.db = d;
    else if (name == "start_deadline.worker") config.start_deadline.worker = d;
    else if (name == "start_deadline.web") config.start_deadline.web = d;
    else if (name == "probe_interval") config.probe_interval = d;
    else if (name == "health_interval") config.health_interval = d;
    else if (name == "stable_period") config.stable_period = d;
    else if (name == "backoff_base") config.backoff_base = d;
    else if (name == "backoff_cap") config.backoff_cap = d;
    else if (name == "stop_grace") config.stop_grace = {d, d, d};
    else if (name == "owner_wait") timing.owner_wait = d;
    else if (name == "owner_poll") timing.owner_poll = d;
    else if (name == "port_wait") timing.port_wait = d;
  });
}

}  // namespace bm::supervisor
