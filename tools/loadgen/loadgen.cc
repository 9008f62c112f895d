/*
 * Times intervals in microseconds, picks percentiles from samples and ends the program on failure.
 */
#include "loadgen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace loadgen {

double since(Clock::time_point t0) { return Micros(Clock::now() - t0).count(); }

double Stats::pct(double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank, counted from 1: 10 samples at p = 0.99 give ceil(9.9) = 10, the last one.
  size_t i = size_t(std::ceil(p * double(v.size())));
  return v[std::min(v.size(), std::max<size_t>(i, 1)) - 1];
}

void die(const std::string& what) {
  static std::mutex mu;
  // Never unlocked, so a second failing thread blocks here and prints nothing.
  mu.lock();
  std::cerr << "deck-loadgen: " << what << std::endl;
  std::_Exit(1);
}

}  // namespace loadgen
