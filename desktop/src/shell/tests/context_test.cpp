// The generated context: the asset table, the lookup rules, the policy
// header, the permission table and the program's own configuration.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "lib/app_id.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/updater.h"

namespace quorin::shell {
// The tests treat this as the context built from the files under QUORIN_FIXTURE_WEB: they compare
// its asset table and script hashes with what is read from that folder.
Context generate_fixture_context();
}

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;

// A function-local static builds the context once, on first use, and every test shares it, so
// generation runs once per test binary and the returned reference stays valid.
const Context& fixture() {
  static const Context c = generate_fixture_context();
  return c;
}
// The same for the program's own context, which the policy, permission and configuration tests
// read.
const Context& program() {
  static const Context c = generate_context();
  return c;
}

// Reads the whole file as raw bytes, in binary mode so no newline is translated; a path that
// cannot be opened gives an empty string, since the stream then yields no characters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the policy form of a script hash: SHA-256 of the bytes, Base64-encoded, wrapped in
// 'sha256-…'. The 32-byte digest encodes to 44 characters (11 groups of 4, one '=' of padding), so
// the result is 8 + 44 + 1 = 53 characters, as the policy test checks. The 64-byte buffer holds
// those 44 plus the terminator EVP_EncodeBlock writes.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The value of one directive of a policy header.
std::string directive(const std::string& header, const std::string& name) {
  // Splits the header on "; " and returns the rest of the first part that starts with the name and
  // a space. For "default-src 'self'; script-src 'self' 'nonce-x'" and "script-src", the first
  // part fails, rest becomes the second part, and "'self' 'nonce-x'" comes back.
  std::string rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find("; ");
    std::string part = rest.substr(0, semi);
    // rfind from position 0 can only match at the start, so this is a prefix test. The trailing
    // space keeps a name from matching a longer one that begins with it.
    if (part.rfind(name + " ", 0) == 0) return part.substr(name.size() + 1);
    // The last part was reached without a match.
    if (semi == std::string::npos) break;
    rest = rest.substr(semi + 2);
  }
  // A missing directive then shows in a failed comparison as this marker rather than as an empty
  // string.
  return "<absent>";
}

// Checks both directions. Each regular file under the export must be in the table with identical
// decoded bytes, and the table's keys must be exactly the set seen on disk, so neither a missing
// nor an extra entry passes.
TEST(AssetTable, HoldsEveryFileOfTheExportWithItsBytes) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(QUORIN_FIXTURE_WEB)) {
    if (!e.is_regular_file()) continue;
    // A key is the path relative to the export root, with forward slashes and one leading "/":
    // docs/index.html becomes "/docs/index.html".
    const std::string key = "/" + fs::relative(e.path(), QUORIN_FIXTURE_WEB).generic_string();
    on_disk.insert(key);
    const Asset* a = fixture().assets.find(key);
    ASSERT_NE(a, nullptr) << key;
    auto bytes = asset_bytes(*a);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read(e.path())) << key;
  }
  std::set<std::string> in_table;
  for (const auto& a : fixture().assets.all()) in_table.insert(std::string(a.key));
  EXPECT_EQ(in_table, on_disk);
  // A plain find of an absent key gives null with no fallback; the fallback to the index page
  // belongs to resolve_asset, tested below.
  EXPECT_EQ(fixture().assets.find("/missing.js"), nullptr);
}

TEST(AssetTable, CompressesWithBrotli) {
  // A text file of repetitive Base64 compresses to far less than its size;
  // the stored bytes are not the file's.
  const Asset* notes = fixture().assets.find("/notes.txt");
  ASSERT_NE(notes, nullptr);
  // A stored size below the original shows that the bytes were kept compressed; asset_bytes,
  // checked above, gives back the original bytes.
  EXPECT_LT(notes->compressed_size, notes->size);
}

// Each request must resolve to some asset, never null, and the key of the asset served is
// compared. A path matching no file, such as "/chats/42" or the bad escape "/%zz", falls back to
// the index page.
TEST(AssetLookup, FollowsTheRoutingRules) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},            // P.html
      {"/about/", "/about.html"},           // one trailing "/" dropped
      {"/docs", "/docs/index.html"},        // P/index.html
      {"/docs/", "/docs/index.html"},
      {"/a%20b.js", "/a b.js"},             // percent-decoded
      {"//metadata.json", "/metadata.json"},  // exactly one leading "/"
      {"/chats/42", "/index.html"},         // a route of the interface
      {"/metadata.json/", "/metadata.json"},
      {"/empty.txt", "/empty.txt"},
      {"/%zz", "/index.html"},              // a bad escape stays as it is
  };
  for (const auto& c : cases) {
    const Asset* a = resolve_asset(fixture().assets, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->key, c.served) << c.request;
  }
  // asset_key on its own: the invalid escape "%zz" is kept as written, while "%2F" decodes to a
  // real "/", so "/a%2Fb" names b inside folder a.
  EXPECT_EQ(asset_key("/%zz"), "/%zz");
  EXPECT_EQ(asset_key("/a%2Fb"), "/a/b");
}

// A zero-length file still has a table entry, and decoding it succeeds with no bytes rather than
// failing.
TEST(AssetLookup, EmptyFileDecodesToNothing) {
  auto bytes = asset_bytes(*fixture().assets.find("/empty.txt"));
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->empty());
}

TEST(AssetLookup, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},          {"/x/app.js", "text/javascript"},
      {"/metadata.json", "application/json"}, {"/favicon.ico", "image/x-icon"},
      {"/robots.txt", "text/plain"},         {"/assets/a@2x.png", "image/png"},
      {"/s.css", "text/css"},                {"/blob", "application/octet-stream"},
  };
  // The type follows the extension: "/blob" has none and falls back to application/octet-stream.
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
}

// The hashes computed here from every .js file under the fixture export must each appear in
// script-src, and two headers built with two fresh nonces must differ.
TEST(PolicyHeader, CarriesEveryScriptHashAndAFreshNonce) {
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(QUORIN_FIXTURE_WEB)) {
    if (e.is_regular_file() && e.path().extension() == ".js") {
      expected.push_back(sha256_source(read(e.path())));
    }
  }
  // The fixture must hold exactly two scripts, so any change to its files shows here first.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(fixture().assets.script_hashes().size(), expected.size());

  const std::string a = csp_header(fixture(), "/index.html", fresh_nonce());
  const std::string b = csp_header(fixture(), "/index.html", fresh_nonce());
  const std::string script_src = directive(a, "script-src");
  for (const auto& h : expected) {
    EXPECT_NE(script_src.find(h), std::string::npos) << h;
    EXPECT_EQ(h.size(), 53u);
  }
  // script-src starts with 'self' and a space, ahead of the hashes and the nonce.
  EXPECT_EQ(script_src.rfind("'self' ", 0), 0u);
  std::smatch m;
  // The nonce appears quoted as 'nonce-…', made only of Base64 characters.
  ASSERT_TRUE(std::regex_search(script_src, m, std::regex("'nonce-([A-Za-z0-9+/=]+)'")));
  // Both headers come from the same context and path, so a differing script-src can only come from
  // the nonce.
  EXPECT_NE(directive(b, "script-src"), script_src) << "the nonce is fresh per response";
  // The one frozen directive is sent exactly as configured.
  EXPECT_EQ(directive(a, "style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(directive(a, "default-src"), "'self'");
}

// Checks the program's configured policy: ten directives, held sorted by name, each value compared
// exactly except script-src, which depends on the built scripts and the nonce.
TEST(PolicyHeader, HasTheTenDirectivesInNameOrder) {
  const std::string header = csp_header(program(), "/index.html", "n0nce");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"base-uri", "'none'"},
      {"connect-src", "'self' ipc: http://ipc.localhost https: wss:"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", "'self' blob: https:"},
      {"object-src", "'none'"},
      {"script-src", "<hashes>"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  ASSERT_EQ(program().csp.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(program().csp[i].name, expected[i].first);
    // script-src is checked after the loop, for the hash of the program's app.js and for the nonce
    // given.
    if (expected[i].second != "<hashes>") {
      EXPECT_EQ(directive(header, expected[i].first), expected[i].second);
    }
  }
  // The program's own page script is hashed like any other.
  const std::string app_js = read(fs::path(QUORIN_WEB_EXPORT_DIR) / "app.js");
  EXPECT_NE(directive(header, "script-src").find(sha256_source(app_js)), std::string::npos);
  // The nonce passed in is used as given, so "n0nce" appears as 'nonce-n0nce'.
  EXPECT_NE(directive(header, "script-src").find("'nonce-n0nce'"), std::string::npos);
}

// Only listen and unlisten of the event plugin are granted, only to the window labelled exactly
// "main", and only for local content. Each case changes one of these three inputs.
TEST(Permissions, OnlyEventListeningFromTheMainWindowsLocalPage) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:event|listen", "main", false, false},  // remote content
      {"plugin:event|listen", "main2", true, false},  // the pattern is the label itself
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|emit", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:path|resolve", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_command_allowed(program(), c.command, c.window, c.local), c.allowed)
        << c.command << " " << c.window << " " << c.local;
  }
}

// Pins the program's configuration: package names and version, the single main window with its
// size, limits, colour and flags, an empty plugins object, the frozen directive list, and a 32×32
// RGBA icon (4 bytes a pixel, 4096 bytes).
TEST(ProgramConfiguration, PackageWindowAndPlugins) {
  const Context& c = program();
  EXPECT_EQ(c.package.product_name, "Quorin");
  EXPECT_EQ(c.package.package_name, "quorin-desktop");
  EXPECT_EQ(c.package.version.to_string(), "0.1.0");
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.identifier, kAppIdentifier);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Quorin");
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1100, 760));
  EXPECT_EQ(w->min_width, 400);
  EXPECT_EQ(w->min_height, 560);
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_TRUE(w->center);
  EXPECT_EQ(std::make_tuple(w->background.r, w->background.g, w->background.b, w->background.a),
            std::make_tuple(250, 249, 254, 255));
  EXPECT_TRUE(w->visible && w->decorations && w->resizable);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->incognito);
  EXPECT_TRUE(c.plugins.is_object() && c.plugins.empty());
  // The empty plugins object has no updater entry, so updates are off.
  EXPECT_FALSE(updates_enabled(c.plugins));
  EXPECT_EQ(c.csp_frozen_directives, std::vector<std::string>{"style-src"});
  EXPECT_EQ(c.window_icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_NE(c.assets.find("/index.html"), nullptr);
}

// Each pair is compared in both orders, so the sign of the order must flip, and each version must
// print back exactly as written, build metadata included.
TEST(SemanticVersion, ParsesAndOrders) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.1.0", "0.1.0", 0},           {"0.1.0", "0.2.0", -1},
      {"1.0.0", "0.99.99", 1},         {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.1", "1.0.0+build.2", 0},  {"0.1.10", "0.1.9", 1},
  };
  // The cases follow semantic version precedence. Numeric fields compare as numbers (0.1.10 >
  // 0.1.9), and a pre-release sorts before its release. Numeric identifiers compare as numbers
  // (beta.2 < beta.11) and sort below alphanumeric ones (alpha.1 < alpha.beta). Build metadata is
  // ignored (build.1 equals build.2).
  for (const auto& c : cases) {
    auto a = SemanticVersion::parse(c.a);
    auto b = SemanticVersion::parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(compare_precedence(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_precedence(*b, *a), -c.order) << c.b << " vs " << c.a;
    EXPECT_EQ(a->to_string(), c.a);
  }
  // The parser rejects these forms: too few or too many fields, leading zeros in a number or a
  // numeric pre-release identifier, a non-numeric field, an empty pre-release or build after its
  // marker, and a leading sign.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "-1.2.3"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quorin::shell
