// The updater: release lookup over HTTPS only, the whole package downloaded
// into memory, its Ed25519 signature checked against the configured public
// key before it is kept and again before it is installed, and installation by
// replacing the program's file. An endpoint or a package URL that is not
// https is refused, and so is a redirect away from https. Configured by the
// "updater" entry of the plugin section:
//   {"endpoints": ["https://…/latest.json", …], "pubkey": "<Base64 of the
//    32-byte Ed25519 public key>", "allowDowngrades": false}
// An endpoint answers 204 when there is no release, or a release description:
//   {"version": "0.2.0", "url": "https://…/package", "signature": "<Base64 of
//    the 64-byte signature of the package>", "notes": "…"}
// Blocking calls; used from worker threads and, for install, the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mls/bytes.h"
#include "shell/context.h"
#include "shell/pending_update.h"

namespace quorin::shell {

// True exactly when the plugin section has an "updater" entry, whatever its
// value.
bool updates_enabled(const nlohmann::json& plugins);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  mls::Bytes public_key;  // 32 bytes
  bool allow_downgrades = false;
};

// Reads the "updater" entry; fails with a text naming what is wrong (an
// endpoint that is not https among them).
Result<UpdaterConfig, std::string> read_updater_config(const nlohmann::json& entry);

// True for an absolute https URL with a host.
bool is_https_url(const std::string& url);

// Whom the updater's TLS connections trust.
struct HttpsTrust {
  std::filesystem::path ca_file;  // PEM certificates; empty: the system's store
};

class Updater {
 public:
  // `target` is the file that an install replaces (the running program).
  Updater(UpdaterConfig config, SemanticVersion current, std::filesystem::path target,
          HttpsTrust trust = {});

  // The newest release when it counts as an update, nullopt when none does.
  Result<std::optional<ReleaseInfo>, std::string> check() const;
  // The whole package; refused when its signature does not verify.
  Result<mls::Bytes, std::string> download(const ReleaseInfo& release) const;
  // Verifies the signature again and replaces the target file atomically.
  Result<Unit, std::string> install(const DownloadedUpdate& update) const;

  const std::filesystem::path& target() const { return target_; }

 private:
  Result<Unit, std::string> verify(const ReleaseInfo& release, mls::ByteView bytes) const;
  UpdaterConfig config_;
  SemanticVersion current_;
  std::filesystem::path target_;
  HttpsTrust trust_;
};

// Where events go and errors are reported; the update task's view of the
// host, so that tests can watch it.
struct UpdateSink {
  virtual ~UpdateSink() = default;
  // Sends "desktop:update-ready" with the version; the error is the host's text.
  virtual Result<Unit, std::string> update_ready(const std::string& version) = 0;
  virtual void report(const std::string& line) = 0;  // one line of standard error
};

// The update task, run once on a worker thread: check, download, keep in
// `slot`, announce. No update ends it quietly; any failure is reported as
// "update check failed: {message}".
void check_for_update(const Updater& updater, PendingUpdate& slot, UpdateSink& sink);

}  // namespace quorin::shell
