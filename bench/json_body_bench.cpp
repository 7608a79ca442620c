// Reading IPC JSON texts of several shapes at growing sizes, up to the
// deepest nesting allowed: the time per byte stays flat as the text grows
// (the reader is linear), including repeated keys deep under long keys.
//
// Prints one line per shape and size: the text's size, microseconds per
// read (best of five) and megabytes per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ipc/json_body.h"
#include "ipc/tests/json_shapes.h"

int main() {
  using Clock = std::chrono::steady_clock;
  for (const auto& shape : quorin::ipc::testing::shapes()) {
    for (size_t size : {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20, size_t{4} << 20}) {
      const std::string text = shape.make(size);
      double best = 1e300;
      for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        auto body = quorin::ipc::parse_json_body(text);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!body.ok()) {
          std::fprintf(stderr, "benchmark failed: %s: %s\n", shape.name, body.error().c_str());
          return 1;
        }
        if (us < best) best = us;
      }
      std::printf("%-30s %9zu bytes %10.0f us %8.1f MB/s\n", shape.name, text.size(), best,
                  double(text.size()) / best);
    }
  }
  return 0;
}
