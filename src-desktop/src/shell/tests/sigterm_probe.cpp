// The shell's SIGTERM handling and exit sequence as the program wires them, with a teardown that
// a transcription holds up (it keeps the speech engine for the teardown's whole engine wait). The
// log goes to desktop.log in the folder named by PROBE_LOGS; the exit code is the program's.
#include <cstdlib>
#include <memory>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/sigterm.hpp"
#include "shell/application.hpp"
#include "shell/exit.hpp"

namespace {

class SilentEngine : public speech::Transcriber {
 public:
  base::Result<std::string> transcribe(std::span<const float>, const std::optional<std::string>&) const override {
    return {};
  }
};

}  // namespace

int main() {
  bm::platform::catch_sigterm();
  bm::log::open_file(std::getenv("PROBE_LOGS"));

  bm::platform::App app;
  bm::shell::Application shell(app);
  shell.dictation = std::make_shared<bm::dictation::DictationState>(
      [](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(); });
  // A transcription in progress shares the engine and never lets it go.
  const auto engine = std::make_shared<SilentEngine>();
  shell.dictation->loaded = bm::dictation::LoadedModel{"base", engine};

  bm::platform::AppConfig config;
  config.identifier = std::string("app.tests.sigterm") + std::getenv("PROBE_ID");
  config.product_name = "Probe";
  bm::platform::Hooks hooks;
  hooks.setup = [&shell](bm::platform::App&) -> base::Status {
    shell.app.runtime().spawn(bm::shell::watch_sigterm(shell));
    bm::log::info("probe", "set up");
    return base::success();
  };
  hooks.run_event = [&shell](bm::platform::App&, bm::platform::RunEvent& event) { shell.exit.on_run_event(event); };
  const int code = app.run(config, std::move(hooks));
  std::_Exit(code);
}
