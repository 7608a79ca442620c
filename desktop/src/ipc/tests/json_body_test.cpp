// The IPC JSON reader: the depth limit, repeated keys found per object, and
// memory that grows in proportion to the text. This program counts every
// allocation (operator new is replaced below), so it is a program of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ipc/invoke.h"
#include "ipc/json_body.h"
#include "ipc/tests/json_shapes.h"

namespace {

std::atomic<size_t> live{0}, peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace quorin::ipc {
namespace {

using testing::nested_arrays;
using testing::nested_objects;

// A text must be one JSON value, at most kMaxJsonText long and
// kMaxJsonDepth deep, with nothing after it but white space.
TEST(JsonBody, TextsBeyondTheLimitsAreRefusedWhateverTheShape) {
  const std::string deep = too_deep_error(), very_long = too_long_error();
  const std::string longest_string = "\"" + std::string(kMaxJsonText - 2, 'x') + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"one level", "[0]", ""},
      {"arrays at the limit", nested_arrays(kMaxJsonDepth), ""},
      {"objects at the limit", nested_objects(kMaxJsonDepth), ""},
      {"arrays one deeper", nested_arrays(kMaxJsonDepth + 1), deep},
      {"objects one deeper", nested_objects(kMaxJsonDepth + 1), deep},
      {"mixed one deeper", nested_objects(kMaxJsonDepth / 2, "a", nested_arrays(kMaxJsonDepth / 2 + 1)), deep},
      {"an argument one deeper", "{\"args\":" + nested_arrays(kMaxJsonDepth) + "}", deep},
      {"deep after a shallow sibling", "[[0]," + nested_arrays(kMaxJsonDepth) + "]", deep},
      {"40,000 levels", nested_arrays(40000), deep},
      {"a million levels, unclosed", std::string(1000000, '['), deep},
      // nlohmann takes a NUL byte for the end of the text.
      {"a NUL byte after the value", std::string("{}\0garbage", 10), nul_byte_error(2)},
      {"a NUL byte alone", std::string(1, '\0'), nul_byte_error(0)},
      {"a NUL byte inside a string", std::string("{\"a\":\"x\0\"}", 10), nul_byte_error(7)},
      {"a NUL byte after the longest text", longest_string + std::string(1, '\0'), very_long},
      {"white space after the value", "{} \t\r\n", ""},
      {"a letter after the value", "{} x",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - invalid "
       "literal; last read: '{} x'; expected end of input"},
      {"the longest text", longest_string, ""},
      {"one byte longer", longest_string + " ", very_long},
      {"white space beyond the limit", "{}" + std::string(kMaxJsonText, ' '), very_long},
  };
  for (const auto& c : cases) {
    auto r = parse_json_body(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.name;
  }
  // What reaches the limit is read whole.
  auto deepest = parse_json_body(nested_objects(kMaxJsonDepth, "a", "7"));
  ASSERT_TRUE(deepest.ok());
  EXPECT_EQ(deepest->value.at(nlohmann::ordered_json::json_pointer(
                [] {
                  std::string p;
                  for (size_t i = 0; i < kMaxJsonDepth; ++i) p += "/a";
                  return p;
                }())),
            7);
}

TEST(JsonBody, RepeatedKeysAreFoundPerObject) {
  struct Case {
    const char* text;
    const char* pointer;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"a":1,"b":2})", "", {}},
      {R"({"a":1,"b":2,"a":3,"a":4,"b":5})", "", {"a", "a", "b"}},
      {R"({"a":{"x":1,"x":2},"b":[{"y":1,"z":0,"y":3}]})", "/a", {"x"}},
      {R"({"a":{"x":1,"x":2},"b":[{"y":1,"z":0,"y":3}]})", "/b/0", {"y"}},
      {R"({"a":{"x":1,"x":2},"b":[{"y":1,"z":0,"y":3}]})", "", {}},
      // A repeated key replaces the earlier value and what was noted in it.
      {R"({"a":{"x":1,"x":2},"a":{"x":5}})", "/a", {}},
      {R"({"a":{"x":1,"x":2},"a":{"y":1,"y":2}})", "/a", {"y"}},
      {R"({"a":{"b":{"x":1,"x":2}},"a":0})", "/a/b", {}},
      // Only the object at the pointer, not a sibling or the one above.
      {R"({"a":{"x":1,"x":2},"ab":{"z":1}})", "/ab", {}},
      {R"([{"k":1},{"k":1,"k":2}])", "/0", {}},
      {R"([{"k":1},{"k":1,"k":2}])", "/1", {"k"}},
      // Keys with the pointer's escapes.
      {R"({"a/b":{"q":1,"q":2},"m~n":{"r":1,"r":2}})", "/a~1b", {"q"}},
      {R"({"a/b":{"q":1,"q":2},"m~n":{"r":1,"r":2}})", "/m~0n", {"r"}},
      {R"({"":{"e":1,"e":2}})", "/", {"e"}},
      {R"({"a":1,"a":2})", "not a pointer", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_json_body(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->repeated_in(c.pointer), c.keys) << c.text << " at " << c.pointer;
  }
  // The first place and the last value.
  auto r = parse_json_body(R"({"a":1,"b":{"c":2},"a":{"d":3}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value.dump(), R"({"a":{"d":3},"b":{"c":2}})");
  // At the deepest level too.
  std::string pointer;
  for (size_t i = 0; i + 1 < kMaxJsonDepth; ++i) pointer += "/a";
  auto deep = parse_json_body(nested_objects(kMaxJsonDepth - 1, "a", R"({"z":1,"z":2})"));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->repeated_in(pointer), std::vector<std::string>{"z"});
}

TEST(JsonBody, TakingAMemberKeepsWhatWasNotedInIt) {
  auto line = parse_json_body(R"({"id":1,"args":{"labels":{"a":1,"a":2},"x":[{"u":1,"u":2}]},"args2":{"b":1,"b":2}})");
  ASSERT_TRUE(line.ok());
  JsonBody args = line->take_member("args");
  EXPECT_EQ(args.value.dump(), R"({"labels":{"a":2},"x":[{"u":2}]})");
  EXPECT_EQ(args.repeated_in("/labels"), std::vector<std::string>{"a"});
  EXPECT_EQ(args.repeated_in("/x/0"), std::vector<std::string>{"u"});
  EXPECT_TRUE(args.repeated_in("").empty());
  EXPECT_TRUE(line->take_member("missing").value.is_null());
}

// The peak of memory in use while a text is read and its body kept, against
// the text's size. Copying the path for each level (as an earlier reader
// did) took 1.9 GB for 78 KB of nesting; here every shape stays within a
// fixed multiple of its text.
TEST(JsonBodyMemory, PeakGrowsInProportionToTheText) {
  constexpr size_t kPerByte = 48, kOverhead = 64 << 10;
  for (const auto& shape : testing::shapes()) {
    for (size_t size : {size_t{64} << 10, size_t{1} << 20}) {
      const std::string text = shape.make(size);
      const size_t before = live.load();
      peak.store(before);
      {
        auto body = parse_json_body(text);
        ASSERT_TRUE(body.ok()) << shape.name << ": " << body.error();
      }
      const size_t used = peak.load() - before;
      EXPECT_LE(used, kPerByte * text.size() + kOverhead)
          << shape.name << ", " << text.size() << " bytes: " << used << " bytes at the peak ("
          << used / text.size() << " per byte)";
    }
  }
}

// A request through to the end of its command: read, answered by a task,
// then freed. Taking the body apart must not cost more than holding it
// (nlohmann's own destructor first copies every container's members aside,
// which made the freeing the peak of a command).
TEST(JsonBodyMemory, ARequestCostsNoMoreAfterItsAnswerThanWhileItIsHeld) {
  constexpr size_t kOverhead = 64 << 10;
  CommandTable table;
  table.add("core_epoch", [](Invocation& inv) -> Outcome {
    return inv.args.value("k").ok() ? std::string("1") : std::string("0");
  });
  ManagedState state;
  for (const auto& shape : testing::shapes()) {
    const std::string text = shape.make(size_t{1} << 20);
    asio::thread_pool pool(1);
    const size_t before = live.load();
    auto body = parse_json_body(text);
    ASSERT_TRUE(body.ok()) << shape.name << ": " << body.error();
    const size_t held = live.load() - before;
    peak.store(live.load());
    std::atomic<bool> answered{false};
    ASSERT_TRUE(invoke_handler(table, state, pool,
                               Request{"core_epoch", std::move(body).value(), [&](Answer a) { answered = a.ok; }}));
    pool.join();
    EXPECT_TRUE(answered) << shape.name;
    const size_t after = peak.load() - before;
    EXPECT_LE(after, held + kOverhead) << shape.name << ": " << after << " bytes at the peak after the read, "
                                       << held << " held";
  }
}

}  // namespace
}  // namespace quorin::ipc
