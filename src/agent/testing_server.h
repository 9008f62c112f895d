#pragma once
// What tests read of the admission table, which the server itself never needs.
#include <mutex>
#include <string>

#include "agent/server.h"

namespace agent {

struct AdmissionTesting {
  static int hostCount(const Admission& a, const std::string& host) {
    std::lock_guard<std::mutex> l(a.m_);
    auto it = a.perHost_.find(host);
    return it == a.perHost_.end() ? 0 : it->second;
  }
  /// Connection slots taken.
  static int open(const Admission& a) {
    std::lock_guard<std::mutex> l(a.m_);
    return a.slots_;
  }
  /// Hosts with an entry in the table.
  static size_t hosts(const Admission& a) {
    std::lock_guard<std::mutex> l(a.m_);
    return a.perHost_.size();
  }
};

}  // namespace agent
