// Stores incidents in an outbox as fast as it can, for the crash test: each
// number is printed (and flushed) once Put has returned, so whoever kills
// this program knows which records it must find.
//
//   vx_outbox_writer PATH FIRST COUNT

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/modules/processanalysis/incidents/outbox.h"

namespace {

// The record of number `n`: its size varies so that records span pages.
std::string Body(long n) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(static_cast<size_t>(n * 7919 % 20000), 'x') +
         "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH FIRST COUNT\n", argv[0]);
    return 2;
  }
  vx::processanalysis::OutboxOptions o;
  o.path = argv[1];
  o.maxIncidents = 1'000'000;
  o.maxBytes = uint64_t{1} << 32;
  vx::processanalysis::Outbox outbox(o);
  if (!outbox.GetStats().durable) return 3;
  const long first = std::atol(argv[2]);
  const long count = std::atol(argv[3]);
  for (long n = first; n < first + count; ++n) {
    if (!outbox.Put("Killed", Body(n))) return 4;
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
  return 0;
}
