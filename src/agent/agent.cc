#include "agent/agent.h"

namespace agent {

bool KeyToken::take(std::chrono::milliseconds) { return false; }
void KeyToken::give() {}
bool KeyToken::held() const { return held_; }
Outcome Agent::do_(const std::string&, const std::string&) { return {}; }
deckwire::Hello Agent::hello() { return {}; }

}  // namespace agent
