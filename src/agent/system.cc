// The real computer behind the dispatcher.
#include "agent/system.h"

#include "agent/apps/apps.h"
#include "agent/apps/open.h"
#include "agent/keys/input.h"

namespace agent {
namespace {

class RealSystem : public System {
 public:
  bool keysAvailable() override { return keyboardAvailable(); }
  base::Error keysReady() override { return agent::keysReady(); }
  std::string keysNote() override { return agent::keysNote(); }
  base::Error pressCombo(const Combo& combo) override { return agent::pressCombo(combo); }
  base::Error typeText(const std::string& text) override { return agent::typeText(text); }
  base::Error canType(const std::string& text) override { return agent::canType(text); }
  base::Error shellOpen(const std::string& target) override { return agent::shellOpen(target); }
  base::Error runScript(const std::string& command) override { return agent::runScript(command); }
  AppTable listApps() override { return agent::listApps(); }
};

}  // namespace

std::unique_ptr<System> realSystem() { return std::make_unique<RealSystem>(); }

}  // namespace agent
