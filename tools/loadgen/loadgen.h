// The pieces every part of deck-loadgen shares: its options, the clock and the figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "deckwire/deckwire.h"

namespace loadgen {

using deckwire::Clock;
using Micros = std::chrono::duration<double, std::micro>;
constexpr auto kTimeout = std::chrono::seconds(5);

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = deckwire::kDefaultPort;
  std::string key;
  int connections = 1000;
  int requests = 1000;  // per operation
  std::chrono::milliseconds period{120};
  bool stagger = false;  // spread the connections over the period instead of all at once
  std::vector<std::string> sources;  // loopback hosts to spread connections over
};

double since(Clock::time_point t0);

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double pct(double p);
  double p50() { return pct(0.50); }
  double p99() { return pct(0.99); }
  void merge(const Stats& o) { v.insert(v.end(), o.v.begin(), o.v.end()); }
};

// The first failure ends the program; other threads may fail at the same moment.
[[noreturn]] void die(const std::string& what);

}  // namespace loadgen
