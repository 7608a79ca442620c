/*
 * Checks the argument readers of Args against bodies read by parse_json_body. Each table case
 * reads key "k" with one named reader and compares the error text, wrapped the way arg_error wraps
 * it, or "" on success. The cases cover wrong JSON types, integer ranges, base64url bytes, lists
 * of byte strings and of device references, a bytes payload in place of JSON, and the repeated
 * keys each object records. A second block builds a body in C++ with signed integers and checks
 * the readers take them like parsed ones.
 */
#include <gtest/gtest.h>

#include "ipc/args.h"

namespace quorin::ipc {
namespace {

// Marks the test failed, showing the text, when the parse fails; callers pass only texts meant to
// parse.
Body body(std::string_view json) {
  auto r = parse_json_body(json);
  EXPECT_TRUE(r.ok()) << json;
  return std::move(r).value();
}

// Builds the whole error text a reader returns, e.g. arg_error("k", "x") gives "invalid args `k`
// for command `cmd`: x".
std::string arg_error(std::string_view key, std::string_view detail, std::string_view cmd = "cmd") {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(detail);
}

// One argument read from one body: the error text, or "" on success.
template <typename R>
std::string error_of(const R& r) { return r.ok() ? "" : r.error().text; }

// The cases pin the edges: u32 reads 4294967295 but not one more or -1; integral floats such as
// 1.0 are still refused, and 1e3 is reported as `1000.0`; only opt_text accepts null or an absent
// key; a key the reader does not ask for is ignored.
TEST(Args, ScalarReaders) {
  struct Case {
    std::string json;
    std::string reader;  // which reader reads key "k"
    std::string error;   // detail; "" when it reads
  } cases[] = {
      {R"({"k":"x"})", "text", ""},
      {R"({})", "text", "command cmd missing required key k"},
      {R"({"k":5})", "text", "invalid type: integer `5`, expected a string"},
      {R"({"k":null})", "text", "invalid type: null, expected a string"},
      {R"({"k":true})", "text", "invalid type: boolean `true`, expected a string"},
      {R"({"k":{}})", "text", "invalid type: map, expected a string"},
      {R"({"k":[]})", "text", "invalid type: sequence, expected a string"},
      {R"({"k":"QQ"})", "bytes", ""},
      {R"({"k":""})", "bytes", ""},
      {R"({"k":"QQ=="})", "bytes", "Invalid padding"},
      {R"({"k":7})", "bytes", "invalid type: integer `7`, expected a string"},
      {R"({"k":4294967295})", "u32", ""},
      {R"({"k":4294967296})", "u32", "invalid value: integer `4294967296`, expected u32"},
      {R"({"k":-1})", "u32", "invalid value: integer `-1`, expected u32"},
      {R"({"k":1.5})", "u32", "invalid type: floating point `1.5`, expected u32"},
      {R"({"k":1.0})", "u32", "invalid type: floating point `1.0`, expected u32"},
      {R"({"k":1e3})", "u64", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"k":18446744073709551615})", "u64", ""},
      {R"({"k":"5"})", "u64", "invalid type: string \"5\", expected u64"},
      {R"({"k":-9223372036854775808})", "i64", ""},
      {R"({"k":9223372036854775808})", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"k":false})", "bool", ""},
      {R"({"k":0})", "bool", "invalid type: integer `0`, expected a boolean"},
      {R"({})", "opt_text", ""},
      {R"({"k":null})", "opt_text", ""},
      {R"({"k":3})", "opt_text", "invalid type: integer `3`, expected a string"},
      {R"({"k":"x","other":1})", "text", ""},
  };
  // Each case gets a fresh body and Args for command "cmd", so no reader sees another case's
  // state.
  for (const auto& c : cases) {
    Body b = body(c.json);
    Args a("cmd", b);
    std::string err;
    if (c.reader == "text") err = error_of(a.text("k"));
    else if (c.reader == "bytes") err = error_of(a.bytes("k"));
    else if (c.reader == "u32") err = error_of(a.u32("k"));
    else if (c.reader == "u64") err = error_of(a.u64("k"));
    else if (c.reader == "i64") err = error_of(a.i64("k"));
    else if (c.reader == "bool") err = error_of(a.boolean("k"));
    else if (c.reader == "opt_text") err = error_of(a.opt_text("k"));
    // The detail is wrapped with key "k" and command "cmd" before comparing.
    EXPECT_EQ(err, c.error.empty() ? "" : arg_error("k", c.error)) << c.json << " " << c.reader;
  }
}

// A body made from raw bytes rather than JSON: reading any named key, here "name", fails with an
// error that names the command and says a bytes payload was sent.
TEST(Args, BytesPayloadIsRefusedForEveryKey) {
  Body b = mls::Bytes{1, 2, 3};
  Args a("core_process", b);
  EXPECT_EQ(error_of(a.text("name")),
            arg_error("name", "command core_process expected a value for key name but the IPC call used a bytes payload",
                      "core_process"));
}

// One bad element fails the whole list with that element's own error; the count is checked only
// when the read succeeds.
TEST(Args, ByteList) {
  struct Case {
    std::string json, error;
    size_t count;
  } cases[] = {
      {R"({"k":[]})", "", 0},
      {R"({"k":["QQ","","QUJD"]})", "", 3},
      {R"({"k":"QQ"})", "invalid type: string \"QQ\", expected a sequence", 0},
      {R"({"k":["QQ",5]})", "invalid type: integer `5`, expected a string", 0},
      {R"({"k":["QQ","QQ=="]})", "Invalid padding", 0},
  };
  for (const auto& c : cases) {
    Body b = body(c.json);
    auto r = Args("cmd", b).byte_list("k");
    EXPECT_EQ(error_of(r), c.error.empty() ? "" : arg_error("k", c.error)) << c.json;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.count);
    }
  }
}

// An element may be an object, with its two fields in any order and extra keys allowed, or a
// two-element array. Repeating userId or deviceId is refused as a duplicate field, yet a repeated
// unknown key "x" is accepted. Empty ids pass here.
TEST(Args, DeviceList) {
  struct Case {
    std::string json, error, first;  // first: "user/device" of element 0
  } cases[] = {
      {R"({"k":[]})", "", ""},
      {R"({"k":[{"userId":"a","deviceId":"d"}]})", "", "a/d"},
      {R"({"k":[{"deviceId":"d","extra":1,"userId":"a"}]})", "", "a/d"},
      {R"({"k":[["a","d"]]})", "", "a/d"},
      {R"({"k":[{"userId":"","deviceId":""}]})", "", "/"},  // emptiness is the core's rule
      {R"({"k":{}})", "invalid type: map, expected a sequence", ""},
      {R"({"k":["a"]})", "invalid type: string \"a\", expected struct DeviceRef", ""},
      {R"({"k":[{"deviceId":"d"}]})", "missing field `userId`", ""},
      {R"({"k":[{"userId":"a"}]})", "missing field `deviceId`", ""},
      {R"({"k":[{}]})", "missing field `userId`", ""},
      {R"({"k":[{"userId":"a","userId":"b","deviceId":"d"}]})", "duplicate field `userId`", ""},
      {R"({"k":[{"userId":"a","deviceId":"d","deviceId":"e"}]})", "duplicate field `deviceId`", ""},
      {R"({"k":[{"userId":"a","deviceId":"d","x":1,"x":2}]})", "", "a/d"},
      {R"({"k":[{"userId":5,"deviceId":"d"}]})", "invalid type: integer `5`, expected a string", ""},
      {R"({"k":[["a"]]})", "invalid length 1, expected struct DeviceRef with 2 elements", ""},
      {R"({"k":[[]]})", "invalid length 0, expected struct DeviceRef with 2 elements", ""},
      {R"({"k":[["a","d","x"]]})", "invalid length 3, expected fewer elements in array", ""},
      {R"({"k":[["a",1]]})", "invalid type: integer `1`, expected a string", ""},
      {R"({"k":[["a","d"],{"userId":"b"}]})", "missing field `deviceId`", ""},
  };
  for (const auto& c : cases) {
    Body b = body(c.json);
    auto r = Args("cmd", b).device_list("k");
    EXPECT_EQ(error_of(r), c.error.empty() ? "" : arg_error("k", c.error)) << c.json;
    // Only element 0 is compared, and only for cases that name one.
    if (r.ok() && !c.first.empty()) {
      ASSERT_FALSE(r->empty());
      EXPECT_EQ((*r)[0].user_id + "/" + (*r)[0].device_id, c.first) << c.json;
    }
  }
}

// The root lists "a" because it appears twice. "/a" is empty: the second "a" replaced the first
// object and the keys noted inside it. A cut-off text and text after the value both fail.
TEST(JsonBody, RepeatedKeysAreNotedPerObject) {
  auto r = parse_json_body(R"({"a":{"x":1,"x":2},"b":[{"y":1,"z":0,"y":3}],"a":{"x":5}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->repeated_in(""), std::vector<std::string>{"a"});
  EXPECT_TRUE(r->repeated_in("/a").empty());  // that object was replaced
  EXPECT_EQ(r->repeated_in("/b/0"), std::vector<std::string>{"y"});
  EXPECT_EQ(r->value["b"][0]["y"], 3);  // the last value is kept
  EXPECT_FALSE(parse_json_body("{\"a\":").ok());
  EXPECT_FALSE(parse_json_body("{} x").ok());
}

}  // namespace
}  // namespace quorin::ipc

namespace quorin::ipc {
namespace {

// A body built in C++ may hold a non-negative number in signed storage;
// the readers take it like the same number parsed from text.
TEST(Args, IntegersHeldAsSignedValues) {
  // Filled in directly instead of parsed, so the numbers sit in signed storage.
  JsonBody json;
  json.value = nlohmann::ordered_json::object();
  json.value["small"] = int64_t{5};
  json.value["big"] = int64_t{1} << 40;
  json.value["neg"] = int64_t{-5};
  Body b = json;
  Args a("cmd", b);
  EXPECT_EQ(*a.u32("small"), 5u);
  EXPECT_EQ(*a.u64("big"), uint64_t{1} << 40);
  // 1 << 40 is 1099511627776, above the u32 maximum; the error quotes the value in decimal.
  EXPECT_EQ(a.u32("big").error().text,
            arg_error("big", "invalid value: integer `1099511627776`, expected u32"));
  // The same -5 that u64 refuses is read by i64 below.
  EXPECT_EQ(a.u64("neg").error().text, arg_error("neg", "invalid value: integer `-5`, expected u64"));
  EXPECT_EQ(*a.i64("neg"), -5);
}

}  // namespace
}  // namespace quorin::ipc
