#pragma once
// Finding agents on the local network by their advertisement.
#include <chrono>

/// Lists the agents that answer within wait on standard output; returns the exit status.
int runBrowse(std::chrono::milliseconds wait);
