#pragma once
// What the Windows firewall says about the agent's program, read through its COM interface
// (which a standard account may read). Included only by Windows files.
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

struct FirewallRule {
  std::wstring application;  // as the rule has it; empty for a rule of every program
  bool enabled = false;
  bool inbound = false;
  bool block = false;
};

/// The firewall's rules.
base::Error readFirewallRules(std::vector<FirewallRule>* out);

/// The banner's line when an enabled inbound rule blocks program (compared as Windows
/// compares paths, environment variables in the rule expanded); empty when none does or
/// when the rules could not be read (readError).
std::string firewallLineFor(const base::Error& readError, const std::vector<FirewallRule>& rules,
                            const std::wstring& program);

}  // namespace agent
