/*
 * Times the channel's crypto on its own, then prints the measured connection and request latencies
 * next to the least they could cost. measureCrypto takes its message sizes from the finished Setup
 * and Trips, so it runs after both are filled. printReport builds each floor by adding medians
 * from the echo steps and the crypto, prints the measured rows against them, and ends with the
 * floors' own figures.
 */
#include "report.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "floor.h"

namespace loadgen {

namespace {

// A floor of 0 means there is none to compare with: the row stops after p50 and p99, which also
// avoids dividing by zero. Both ratios use the same floor, so p50 20 and p99 50 over a floor of 10
// print 2.00x and 5.00x.
void row(const std::string& name, Stats& s, double floor) {
  char line[200];
  if (floor > 0) {
    // Each ratio's 7 columns plus its x fill the 8 that printHeading reserves, so change the
    // widths together.
    std::snprintf(line, sizeof line, "%-40s %9.1f %9.1f %9.1f %7.2fx %7.2fx\n", name.c_str(),
                  s.p50(), s.p99(), floor, s.p50() / floor, s.p99() / floor);
  } else {
    std::snprintf(line, sizeof line, "%-40s %9.1f %9.1f\n", name.c_str(), s.p50(), s.p99());
  }
  std::cout << line;
}

void floorRow(const std::string& name, double v) {
  char line[200];
  std::snprintf(line, sizeof line, "%-40s %9.1f\n", name.c_str(), v);
  std::cout << line;
}

void printHeading(const Options& o, const Setup& setup, const Trips& trips) {
  std::cout << "deck-loadgen: agent " << o.host << ":" << o.port << ", " << setup.total.v.size()
            << " connections one at a time (" << setup.refused << " refused and retried)";
  if (o.requests > 0) {
    // Counts the samples recorded, not the number asked for in o.requests.
    std::cout << ", " << trips.hello.v.size() + trips.nope.v.size()
              << " requests on 8 connections at once, " << o.period.count() << " ms apart on each"
              << (o.stagger ? ", staggered" : ", in step");
  }
  std::cout << "; hello reply " << setup.helloBytes << " bytes\n";
  std::cout << "the floor of each figure is the same steps' own work: TCP to an echo server in a "
               "process of its own, and the channel's crypto straight from libsodium\n\n";
  char head[200];
  std::snprintf(head, sizeof head, "%-40s %9s %9s %9s %8s %8s\n", "figure (microseconds)", "p50",
                "p99", "floor", "p50/fl", "p99/fl");
  std::cout << head;
}

void printFloors(const Options& o, Setup& setup, Trips& trips, CryptoFloors& crypto,
                 double setupFloor, double tripFloor) {
  std::cout << "floor:\n";
  row("  fresh TCP connection, 2 echo exchanges", setup.echoTotal, 0);
  row("    of it: connect", setup.echoConnect, 0);
  row("    of it: first echo", setup.echoFirst, 0);
  row("    of it: second echo", setup.echoSecond, 0);
  row("  NNpsk0 handshake, both sides", crypto.handshake, 0);
  row("  hello and reply, sealed and opened", crypto.helloSeal, 0);
  floorRow("  set-up floor", setupFloor);
  if (o.requests > 0) {
    row("  echo round trip, 8 connections", trips.echo, 0);
    row("  one seal and one open", crypto.seal, 0);
    floorRow("  request floor (echo+seal+open)", tripFloor);
  }
}

}  // namespace

CryptoFloors measureCrypto(const Setup& setup, const Trips& trips) {
  uint8_t psk[32];
  randombytes_buf(psk, sizeof psk);
  // Only the encoded size matters here, so it is worked out once, ahead of the timed loops.
  const size_t helloRequest = deckwire::encode(deckwire::Request{"hello", ""}).size();
  CryptoFloors f;
  for (int i = 0; i < 2000; i++) f.handshake.add(nnpsk0Both(psk));
  // One sample covers both directions, the request and the reply, each at its own size.
  for (int i = 0; i < 2000; i++)
    f.helloSeal.add(sealOpen(helloRequest) + sealOpen(setup.helloBytes));
  for (int i = 0; i < 2000; i++) f.seal.add(sealOpen(trips.nopeBytes));
  return f;
}

void printReport(const Options& o, Setup& setup, Trips& trips, CryptoFloors& crypto) {
  const double helloFloor = setup.echoSecond.p50() + crypto.helloSeal.p50();
  // A sum of medians, not the median of sums: 100 + 150 + 10 gives a floor of 260. echoTotal has
  // its own median, so the floors of the three indented rows need not add up to this one.
  const double setupFloor = setup.echoTotal.p50() + crypto.handshake.p50() + crypto.helloSeal.p50();
  const double tripFloor = trips.echo.p50() + crypto.seal.p50();

  printHeading(o, setup, trips);
  row("connection set-up", setup.total, setupFloor);
  row("  TCP connect", setup.connect, setup.echoConnect.p50());
  // The handshake is set against one echo exchange plus both sides' crypto.
  row("  handshake", setup.handshake, setup.echoFirst.p50() + crypto.handshake.p50());
  row("  first hello", setup.hello, helloFloor);
  if (o.requests > 0) {
    row("request round trip: hello", trips.hello, tripFloor);
    row("request round trip: refused operation", trips.nope, tripFloor);
  }
  printFloors(o, setup, trips, crypto, setupFloor, tripFloor);
}

}  // namespace loadgen
