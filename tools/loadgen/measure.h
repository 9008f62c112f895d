// The agent's figures: connection set-up and request round trips, each beside the same
// steps against the tool's own echo server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loadgen.h"

namespace loadgen {

struct Setup {
  Stats total, connect, handshake, hello;
  Stats echoTotal, echoConnect, echoFirst, echoSecond;  // the same steps against plain TCP
  int refused = 0;
  size_t helloBytes = 0;
};

// Connection set-up, one connection at a time, each beside a fresh plain TCP connection
// with the same two exchanges (handshake, hello) to the inline echo server.
void measureSetup(const Options& o, uint16_t echoPort, Setup* out);

struct Trips {
  Stats hello, nope, echo;
  size_t nopeBytes = 0;
};

// Request round trips on 8 connections at once (2 per host), each sending one request per
// period, alternating hello and a refused operation, with an echo round trip from the
// same thread just before each.
void measureRequests(const Options& o, uint16_t echoPort, Trips* out);

}  // namespace loadgen
