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
#include <fmt/format.h>

#include "ipc/invoke.h"
#include "shell/pending_update.h"
#include "shell/shell_commands.h"
#include "shell/updater.h"
#include "shell/tests/fake_host.h"

namespace quorin::shell {
namespace {

using asio::ip::tcp;

// Answers GET requests from a table of path -> (status, body) until stopped.
class LoopbackServer {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    asio::error_code ec;
    // Wake the blocking accept with one last connection.
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      asio::streambuf buf;
      asio::read_until(socket, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::istream in(&buf);
      std::string method, path;
      in >> method >> path;
      ++requests_;
      Reply r{404, "not found"};
      {
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                     r.status, r.body.size());
      asio::write(socket, asio::buffer(head + r.body), ec);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;  // guarded by mutex_
};

struct Key {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Key() { EVP_PKEY_free(pkey); }
  std::string public_b64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    return b64(raw, n);
  }
  std::string sign_b64(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return b64(sig, n);
  }
  static std::string b64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
  }
};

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

struct UpdaterTest : ::testing::Test {
  LoopbackServer server;
  Key key, other_key;
  const std::string package = "#!/bin/sh\necho new program 0.2.0\n";
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quorin-updater-" + std::to_string(::getpid()));

  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "quorin-desktop") << "old program";
    server.set("/pkg", {200, package});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string release(const std::string& version, const std::string& url, const std::string& sig) {
    return nlohmann::json{{"version", version}, {"url", url}, {"signature", sig}}.dump();
  }
  Updater updater(std::filesystem::path target = {}) {
    auto config = read_updater_config(nlohmann::json{
        {"endpoints", {server.url("/latest.json")}}, {"pubkey", key.public_b64()}});
    EXPECT_TRUE(config.ok());
    return Updater(*config, SemanticVersion::parse("0.1.0").value(),
                   target.empty() ? dir / "quorin-desktop" : target);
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
  };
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

TEST_F(UpdaterTest, UnreachableServerIsReported) {
  auto config = read_updater_config(nlohmann::json{
      {"endpoints", {"http://127.0.0.1:1/latest.json"}}, {"pubkey", key.public_b64()}});
  ASSERT_TRUE(config.ok());
  Updater u(*config, SemanticVersion::parse("0.1.0").value(), dir / "quorin-desktop");
  PendingUpdate slot;
  RecordingSink sink;
  check_for_update(u, slot, sink);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].rfind("update check failed: request to http://127.0.0.1:1/", 0), 0u)
      << sink.lines[0];
  EXPECT_TRUE(slot.empty());
}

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
  ReleaseInfo r{"0.2.0", server.url("/pkg"), key.sign_b64(package), ""};
  mls::Bytes altered(package.begin(), package.end());
  altered[0] ^= 1;
  state.pending_update->store(DownloadedUpdate{r, altered});

  ipc::CommandTable table;
  register_shell_commands(table, AppInfo{"0.1.0", true}, u);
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
  auto second = call();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(ipc::desktop_error_code(std::get<ipc::DesktopError>(second.error().what)),
            "no_pending_update");
  std::ifstream in(dir / "quorin-desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
}

TEST(UpdaterConfig, RefusesWhatCannotWork) {
  const char* bad[] = {
      "[]", "{}", "{\"endpoints\":[],\"pubkey\":\"AAAA\"}",
      "{\"endpoints\":[1],\"pubkey\":\"AAAA\"}",
      "{\"endpoints\":[\"http://x\"]}",
      "{\"endpoints\":[\"http://x\"],\"pubkey\":\"AAAA\"}",  // not 32 bytes
      "{\"endpoints\":[\"http://x\"],\"pubkey\":\"!!!\"}",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(read_updater_config(nlohmann::json::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace quorin::shell
