// The updater and the update task against an HTTP server on 127.0.0.1 that
// the test runs: no update, error statuses, a bad signature, a stored update
// announced to the page, installing it, and a failed install.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fmt/format.h>

#include "ipc/invoke.h"
#include "shell/pending_update.h"
#include "shell/shell_commands.h"
#include "shell/updater.h"
#include "shell/tests/fake_host.h"

namespace quorin::shell {
namespace {

using asio::ip::tcp;

// A certificate for 127.0.0.1 signed by itself, and its key, as PEM; the
// updater under test trusts exactly this certificate.
struct TestCertificate {
  std::string cert_pem, key_pem;
  TestCertificate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    // Both PEM texts are captured before the certificate and key are freed.
    cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, x); });
    key_pem = pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
  }
  // Writes through a memory BIO. BIO_get_mem_data points into the BIO's own buffer, so the bytes
  // are copied into a string before the BIO is freed. The writer's return value is ignored.
  template <typename Write>
  static std::string pem(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

// Answers HTTPS GET requests from a table of path -> reply until stopped.
class LoopbackServer {
 public:
  struct Reply {
    int status;
    std::string body;
    std::string location = {};  // a redirect's target
  };
  // Binding to port 0 lets the system choose a free port, which url() reads back. The serving
  // thread starts last, once the TLS context holds the certificate and key.
  explicit LoopbackServer(const TestCertificate& cert)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets the stop flag, then connects to its own port so the blocking accept returns. serve() then
  // sees stop_ and leaves the loop. A failed connect is ignored.
  ~LoopbackServer() {
    stop_ = true;
    asio::error_code ec;
    // Wake the blocking accept with one last connection.
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  // The scheme parameter builds http URLs that point at this TLS-only port, so tests can check
  // that plain-http targets are refused.
  std::string url(const std::string& path, const char* scheme = "https") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, acceptor_.local_endpoint().port(), path);
  }
  // Replaces a route under the mutex while serve() reads routes on its own thread. A change takes
  // effect from the next request.
  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }

 private:
  // Handles one request per connection: accept, TLS handshake, read up to the blank line, then
  // take the first two words as method and path and ignore the rest. A path is matched exactly, so
  // a query string is part of it. A path with no route gets 404 "not found". An error at any step
  // drops the connection and waits for the next one.
  void serve() {
    while (!stop_) {
      asio::ssl::stream<tcp::socket> stream(io_, tls_);
      asio::error_code ec;
      acceptor_.accept(stream.lowest_layer(), ec);
      if (ec || stop_) continue;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(stream, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::istream in(&buf);
      std::string method, path;
      in >> method >> path;
      Reply r{404, "not found"};
      {
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      // The reply always closes the connection and sends a Content-Length equal to the body size.
      // The reason phrase is a fixed "X". A Location header is added only for a non-empty
      // location.
      std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n",
                                     r.status, r.body.size());
      if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
      asio::write(stream, asio::buffer(head + "\r\n" + r.body), ec);
      stream.shutdown(ec);
    }
  }
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;  // guarded by mutex_
};

// An Ed25519 key that is generated when the object is constructed and freed when it is destroyed.
struct Key {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Key() { EVP_PKEY_free(pkey); }
  // Exports the 32-byte raw public key as Base64.
  std::string public_b64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    return b64(raw, n);
  }
  // Ed25519 signs the message in one pass, so no digest is set in EVP_DigestSignInit. The 64-byte
  // signature comes out as Base64.
  std::string sign_b64(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return b64(sig, n);
  }
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, plus a NUL. The buffer is sized
  // for that, then cut to the returned length. For n=32 that is 4*11+1=45 bytes, trimmed to 44.
  static std::string b64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
  }
};

// Records announced versions in `events` and reported lines in `lines`. When `refuse` is set,
// update_ready fails with that text and records nothing.
struct RecordingSink : UpdateSink {
  std::vector<std::string> events, lines;
  std::optional<std::string> refuse;
  Result<Unit, std::string> update_ready(const std::string& version) override {
    if (refuse) return Err{*refuse};
    events.push_back(version);
    return Unit{};
  }
  void report(const std::string& line) override { lines.push_back(line); }
};

// A function-local static, so one certificate is generated per process and shared by every server
// and every ca.pem this file writes.
const TestCertificate& certificate() {
  static const TestCertificate cert;
  return cert;
}

struct UpdaterTest : ::testing::Test {
  LoopbackServer server{certificate()};
  Key key, other_key;
  const std::string package = "#!/bin/sh\necho new program 0.2.0\n";
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quorin-updater-" + std::to_string(::getpid()));

  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "quorin-desktop") << "old program";
    std::ofstream(dir / "ca.pem") << certificate().cert_pem;
    server.set("/pkg", {200, package});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string release(const std::string& version, const std::string& url, const std::string& sig) {
    return nlohmann::json{{"version", version}, {"url", url}, {"signature", sig}}.dump();
  }
  // The updater reads releases from /latest.json on the test server, trusts only `key` (never
  // other_key), considers itself version 0.1.0, and replaces dir/quorin-desktop unless another
  // target is given.
  Updater updater(std::filesystem::path target = {}) {
    auto config = read_updater_config(nlohmann::json{
        {"endpoints", {server.url("/latest.json")}}, {"pubkey", key.public_b64()}});
    EXPECT_TRUE(config.ok());
    return Updater(*config, SemanticVersion::parse("0.1.0").value(),
                   target.empty() ? dir / "quorin-desktop" : target, HttpsTrust{dir / "ca.pem"});
  }
};

TEST_F(UpdaterTest, TaskOutcomes) {
  struct Case {
    const char* name;
    LoopbackServer::Reply latest;
    std::optional<LoopbackServer::Reply> pkg;
    std::vector<std::string> lines;
    bool stored;
  };
  // This release is signed by `key` over the exact package bytes. The "tampered package" case
  // serves package+"x" under that same signature.
  const std::string good = release("0.2.0", server.url("/pkg"), key.sign_b64(package));
  const Case cases[] = {
      {"no update (same version)", {200, release("0.1.0", server.url("/pkg"), key.sign_b64(package))},
       std::nullopt, {}, false},
      {"no update (older)", {200, release("0.0.9", server.url("/pkg"), key.sign_b64(package))},
       std::nullopt, {}, false},
      {"no update (204)", {204, ""}, std::nullopt, {}, false},
      {"release error status", {500, "boom"}, std::nullopt,
       {"update check failed: Release request failed with status: 500"}, false},
      {"download error status", {200, good}, LoopbackServer::Reply{503, "busy"},
       {"update check failed: Download request failed with status: 503"}, false},
      {"bad signature", {200, release("0.2.0", server.url("/pkg"), other_key.sign_b64(package))},
       std::nullopt, {"update check failed: the signature of the update does not verify"}, false},
      {"tampered package", {200, good}, LoopbackServer::Reply{200, package + "x"},
       {"update check failed: the signature of the update does not verify"}, false},
      {"garbled description", {200, "{\"version\":"}, std::nullopt,
       {fmt::format("update check failed: the release description from {} is not valid",
                    server.url("/latest.json"))}, false},
      {"newer release", {200, good}, std::nullopt, {}, true},
      {"redirect within https", {302, "", server.url("/moved.json")}, std::nullopt, {}, true},
      // Plain http is refused wherever it comes from: the package URL, or a
      // redirect of the release lookup or of the download.
      {"package URL not https", {200, release("0.2.0", server.url("/pkg", "http"), key.sign_b64(package))},
       std::nullopt, {fmt::format("update check failed: the package URL {} is not https", server.url("/pkg", "http"))},
       false},
      {"release lookup redirected to http", {302, "", server.url("/moved.json", "http")}, std::nullopt,
       {fmt::format("update check failed: request to {} was redirected away from https",
                    server.url("/latest.json"))},
       false},
      {"download redirected to http", {200, good},
       LoopbackServer::Reply{301, "", server.url("/pkg", "http")},
       {fmt::format("update check failed: request to {} was redirected away from https", server.url("/pkg"))},
       false},
  };
  // /moved.json always serves the good release, so the https redirect case ends in a stored
  // update.
  server.set("/moved.json", {200, good});
  // Each case sets both routes and uses a new slot and sink. The announced version is expected to
  // be "0.2.0" exactly when an update is stored.
  for (const auto& c : cases) {
    server.set("/latest.json", c.latest);
    server.set("/pkg", c.pkg.value_or(LoopbackServer::Reply{200, package}));
    PendingUpdate slot;
    RecordingSink sink;
    check_for_update(updater(), slot, sink);
    EXPECT_EQ(sink.lines, c.lines) << c.name;
    EXPECT_EQ(!slot.empty(), c.stored) << c.name;
    EXPECT_EQ(sink.events, c.stored ? std::vector<std::string>{"0.2.0"} : std::vector<std::string>{})
        << c.name;
  }
}

// Nothing is expected to listen on port 1, so the request fails to connect. Only the message
// prefix is checked, because the rest is not fixed by the test.
TEST_F(UpdaterTest, UnreachableServerIsReported) {
  auto config = read_updater_config(nlohmann::json{
      {"endpoints", {"https://127.0.0.1:1/latest.json"}}, {"pubkey", key.public_b64()}});
  ASSERT_TRUE(config.ok());
  Updater u(*config, SemanticVersion::parse("0.1.0").value(), dir / "quorin-desktop", HttpsTrust{dir / "ca.pem"});
  PendingUpdate slot;
  RecordingSink sink;
  check_for_update(u, slot, sink);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].rfind("update check failed: request to https://127.0.0.1:1/", 0), 0u)
      << sink.lines[0];
  EXPECT_TRUE(slot.empty());
}

// The sink's refusal is reported with the "update check failed: " prefix, yet the downloaded
// update stays in the slot.
TEST_F(UpdaterTest, AFailedAnnouncementKeepsTheUpdate) {
  server.set("/latest.json", {200, release("0.2.0", server.url("/pkg"), key.sign_b64(package))});
  PendingUpdate slot;
  RecordingSink sink;
  sink.refuse = "no window labelled main";
  check_for_update(updater(), slot, sink);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"update check failed: no window labelled main"});
  EXPECT_FALSE(slot.empty());
}

TEST_F(UpdaterTest, InstallReplacesTheProgramAndRestarts) {
  server.set("/latest.json", {200, release("0.2.0", server.url("/pkg"), key.sign_b64(package))});
  // The updater is shared, because register_shell_commands takes it as a shared pointer and keeps
  // it for the command.
  auto u = std::make_shared<Updater>(updater());
  ipc::ManagedState state;
  auto host = std::make_shared<testing::FakeHost>();
  state.host = host;
  state.pending_update = std::make_shared<PendingUpdate>();
  RecordingSink sink;
  check_for_update(*u, *state.pending_update, sink);
  ASSERT_FALSE(state.pending_update->empty());

  ipc::CommandTable table;
  register_shell_commands(table, AppInfo{"0.1.0", true}, u);
  auto body = ipc::parse_json_body("{}");
  ipc::Body b = std::move(*body);
  ipc::Invocation inv{"shell_install_update", ipc::Args("shell_install_update", b), state};
  // The fake host signals the restart by throwing, so the command never returns. The checks below
  // read what the install left on disk and in the slot.
  EXPECT_THROW((void)(*table.find("shell_install_update"))(inv), testing::FakeHost::Restarted);
  std::ifstream in(dir / "quorin-desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
  EXPECT_TRUE(std::filesystem::status(dir / "quorin-desktop").permissions() >=
              std::filesystem::perms::owner_exec);
  EXPECT_TRUE(state.pending_update->empty());
}

TEST_F(UpdaterTest, AFailedInstallEmptiesTheSlot) {
  // The install verifies the signature again: a package altered after the
  // download is refused, and the update is gone.
  auto u = std::make_shared<Updater>(updater());
  ipc::ManagedState state;
  state.host = std::make_shared<testing::FakeHost>();
  state.pending_update = std::make_shared<PendingUpdate>();
  // The stored update keeps the signature over the original package, while one bit of its first
  // byte is flipped. The signature check therefore fails at install time.
  ReleaseInfo r{"0.2.0", server.url("/pkg"), key.sign_b64(package), ""};
  mls::Bytes altered(package.begin(), package.end());
  altered[0] ^= 1;
  state.pending_update->store(DownloadedUpdate{r, altered});

  ipc::CommandTable table;
  register_shell_commands(table, AppInfo{"0.1.0", true}, u);
  // Each call builds a fresh invocation from an empty JSON object against the same state, so the
  // second call sees what the first left behind.
  auto call = [&] {
    auto body = ipc::parse_json_body("{}");
    ipc::Body b = std::move(*body);
    ipc::Invocation inv{"shell_install_update", ipc::Args("shell_install_update", b), state};
    return (*table.find("shell_install_update"))(inv);
  };
  auto first = call();
  ASSERT_FALSE(first.ok());
  const auto& e = std::get<ipc::DesktopError>(first.error().what);
  EXPECT_EQ(ipc::desktop_error_code(e), "updater");
  EXPECT_EQ(ipc::desktop_error_message(e), "the signature of the update does not verify");
  // The second call finds no pending update, which shows the failed install emptied the slot. The
  // file on disk is still the old program.
  auto second = call();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(ipc::desktop_error_code(std::get<ipc::DesktopError>(second.error().what)),
            "no_pending_update");
  std::ifstream in(dir / "quorin-desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
}

TEST(UpdaterConfig, RefusesWhatCannotWork) {
  const std::string key = "\"pubkey\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"";  // 32 bytes
  const struct {
    std::string text, error;
  } cases[] = {
      {"[]", "the updater configuration is not an object"},
      {"{}", "the updater configuration has no endpoints"},
      {"{\"endpoints\":[]," + key + "}", "the updater configuration has no endpoints"},
      {"{\"endpoints\":[1]," + key + "}", "an updater endpoint is not a string"},
      {"{\"endpoints\":[\"https://x/r.json\"]}", "the updater configuration has no public key"},
      {"{\"endpoints\":[\"https://x/r.json\"],\"pubkey\":\"AAAA\"}", "the updater public key is not an Ed25519 key"},
      {"{\"endpoints\":[\"https://x/r.json\"],\"pubkey\":\"!!!\"}", "the updater public key is not valid Base64"},
      {"{\"endpoints\":[\"http://x/r.json\"]," + key + "}", "the updater endpoint http://x/r.json is not https"},
      {"{\"endpoints\":[\"https://x/r.json\",\"HTTP://y/r.json\"]," + key + "}",
       "the updater endpoint HTTP://y/r.json is not https"},
      {"{\"endpoints\":[\"file:///etc/r.json\"]," + key + "}", "the updater endpoint file:///etc/r.json is not https"},
      {"{\"endpoints\":[\"x/r.json\"]," + key + "}", "the updater endpoint x/r.json is not https"},
  };
  for (const auto& c : cases) {
    auto r = read_updater_config(nlohmann::json::parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_TRUE(read_updater_config(nlohmann::json::parse("{\"endpoints\":[\"HTTPS://x/r.json\"]," + key + "}")).ok());
}

}  // namespace
}  // namespace quorin::shell
