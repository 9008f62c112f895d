// The printed figures, each beside its floor and the ratio.
#pragma once

#include "loadgen.h"
#include "measure.h"

namespace loadgen {

// The floors taken from libsodium in this run, beside the measured echo steps.
struct CryptoFloors {
  Stats handshake, helloSeal, seal;
};

CryptoFloors measureCrypto(const Setup& setup, const Trips& trips);

void printReport(const Options& o, Setup& setup, Trips& trips, CryptoFloors& crypto);

}  // namespace loadgen
