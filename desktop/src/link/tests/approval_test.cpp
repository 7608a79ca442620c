/*
 * Tests read_approval on its own: the accepted forms (object with members in any order, unknown
 * members, array, surrounding white space), the whole 0 to 255 range of v, and a table of refused
 * inputs, each checked by a fragment of the reader's error text.
 */
#include <gtest/gtest.h>

#include "link/approval.h"

namespace quorin::link {
namespace {

// base64url of 32 bytes 0x00..0x1f.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Builds the object form from raw JSON fragments, not values, so a case can put a number, null, an
// array or a quoted number where a string or integer belongs; the defaults give a valid approval.
std::string object(const std::string& v = "1", const std::string& user = R"("alice")",
                   const std::string& link = R"("aaaaaaaa")", const std::string& key = std::string("\"") + kKey + "\"") {
  return R"({"v":)" + v + R"(,"userId":)" + user + R"(,"linkId":)" + link + R"(,"transferKey":)" + key + "}";
}

TEST(Approval, ReadsObjectOrArray) {
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"object", object()},
      {"members in another order, one unknown member",
       std::string(R"({"transferKey":")") + kKey + R"(","x":[1,{}],"linkId":"aaaaaaaa","userId":"alice","v":1})"},
      {"unknown member given twice", std::string(R"({"x":1,"x":2,"v":1,"userId":"alice","linkId":"aaaaaaaa","transferKey":")") + kKey + "\"}"},
      {"array", std::string(R"([1,"alice","aaaaaaaa",")") + kKey + "\"]"},
      {"white space around", " \n\t" + object() + " \r\n"},
  };
  for (const auto& c : cases) {
    auto a = read_approval(c.json);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    EXPECT_EQ(a->v, 1) << c.name;
    EXPECT_EQ(a->user_id, "alice") << c.name;
    EXPECT_EQ(a->link_id, "aaaaaaaa") << c.name;
    ASSERT_EQ(a->transfer_key.size(), 32u) << c.name;
    // The last decoded byte of kKey is 0x1f, which shows the whole key was decoded, not just that
    // it had 32 bytes.
    EXPECT_EQ(a->transfer_key[31], 0x1f) << c.name;
  }
}

TEST(Approval, VersionTakesTheWholeByteRange) {
  EXPECT_EQ(read_approval(object("0"))->v, 0);
  // Three base64url symbols carry 18 bits, enough for 2 whole bytes, and the reader accepts that
  // length as readily as 32.
  EXPECT_EQ(read_approval(object("255"))->v, 255);
  // The length of the transfer key is the caller's check, not the reader's.
  EXPECT_EQ(read_approval(object("1", R"("a")", R"("b")", R"("AAA")"))->transfer_key.size(), 2u);
}

TEST(Approval, RefusesAnythingDoubtful) {
  const std::string k = std::string("\"") + kKey + "\"";
  // Each case breaks one rule; the array form is positional, so a swapped order fails on the type
  // of its first element, and v 1.0 is refused even though its value is whole.
  struct Case {
    const char* name;
    std::string json;
    const char* reason;  // part of the reader's error text
  } cases[] = {
      {"v given twice", R"({"v":1,"v":1,"userId":"alice","linkId":"aaaaaaaa","transferKey":)" + k + "}", "duplicate member v"},
      {"transferKey given twice", R"({"transferKey":)" + k + R"(,"v":1,"userId":"alice","linkId":"aaaaaaaa","transferKey":)" + k + "}", "duplicate member transferKey"},
      {"v missing", R"({"userId":"alice","linkId":"aaaaaaaa","transferKey":)" + k + "}", "missing member v"},
      {"userId missing", R"({"v":1,"linkId":"aaaaaaaa","transferKey":)" + k + "}", "missing member userId"},
      {"linkId missing", R"({"v":1,"userId":"alice","transferKey":)" + k + "}", "missing member linkId"},
      {"transferKey missing", R"({"v":1,"userId":"alice","linkId":"aaaaaaaa"})", "missing member transferKey"},
      {"array of three", R"([1,"alice","aaaaaaaa"])", "array of 3"},
      {"array of five", R"([1,"alice","aaaaaaaa",)" + k + ",0]", "array of 5"},
      {"array in another order", R"(["alice",1,"aaaaaaaa",)" + k + "]", "v is not an integer"},
      {"v 256", object("256"), "above 255"},
      {"v -1", object("-1"), "below 0"},
      {"v 1.0", object("1.0"), "v is not an integer"},
      {"v as text", object(R"("1")"), "v is not an integer"},
      {"v true", object("true"), "v is not an integer"},
      {"userId a number", object("1", "7"), "userId is not a string"},
      {"linkId null", object("1", R"("alice")", "null"), "linkId is not a string"},
      {"transferKey bytes as array", object("1", R"("alice")", R"("aaaaaaaa")", "[0,1]"), "transferKey is not a string"},
      {"transferKey padded", object("1", R"("alice")", R"("aaaaaaaa")", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"), "Invalid padding"},
      {"transferKey in the standard alphabet", object("1", R"("alice")", R"("aaaaaaaa")", R"("+/8")"), "Invalid symbol 43"},
      {"transferKey with stray low bits", object("1", R"("alice")", R"("aaaaaaaa")", R"("AB")"), "Invalid last symbol"},
      {"text after the object", object() + " x", "expected end of input"},
      {"a second object", object() + object(), "expected end of input"},
      {"not JSON", "v=1", "parse error"},
      {"a string", R"("approval")", "neither an object nor an array"},
      {"ill-formed UTF-8", object("1", "\"al\xff" "ce\""), "UTF-8"},
      {"nothing", "", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = read_approval(c.json);
    ASSERT_FALSE(r.ok()) << c.name;
    // The reason need only appear inside the error text, so any extra detail the reader adds
    // around it does not break the case.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace quorin::link
