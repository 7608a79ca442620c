/*
 * Checks for, downloads, verifies and installs signed program updates over https.
 * read_updater_config turns the configuration entry into endpoints and a 32-byte Ed25519 public
 * key. Updater::check asks the endpoints in turn for a release description. download fetches the
 * package through the size-capped https_get and verifies its signature, and install verifies again
 * and swaps the file into place. check_for_update chains check and download, parks the result in a
 * PendingUpdate and tells the UpdateSink, so install later works on bytes that were verified
 * twice.
 */
#include "shell/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ipc/json_body.h"

namespace quorin::shell {
namespace {

// The largest package kept in memory; a larger answer is refused rather than
// exhausting memory.
constexpr size_t kMaxPackage = size_t{512} << 20;
// Cap for the release description: 1 MiB, against 512 MiB for the package above.
constexpr size_t kMaxRelease = size_t{1} << 20;

// The status is filled only when the transfer succeeded; the body never holds more than the limit
// given to https_get.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Shared between https_get and on_data through CURLOPT_WRITEDATA; overflow tells https_get that
// the write callback, not the network, ended the transfer.
struct Sink {
  std::string* out;
  size_t limit;
  bool overflow = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // Checked before appending, so the body never passes the limit: with a 1 MiB limit, a body 10
  // bytes short of it refuses a 16-byte chunk whole.
  if (sink->out->size() + size * n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->out->append(data, size * n);
  return size * n;
}

// A GET over https, following redirects only to https.
Result<HttpAnswer, std::string> https_get(const std::string& url, size_t limit, const HttpsTrust& trust) {
  // curl_global_init must run once, before any handle is made; call_once keeps that true however
  // many threads make requests.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Err{std::string("cannot start an HTTP request")};
  HttpAnswer answer;
  Sink sink{&answer.body, limit};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Plain http would let anyone on the path answer the release lookup or
  // stall the download; the signature covers the package, not the version.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!trust.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, trust.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  // Keeps libcurl from using signals for its timeouts, which a multi-threaded program cannot
  // share.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the request instead of holding the task forever.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above: less than 1 byte per second for 60 seconds in a row ends the
  // request.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "quorin-desktop-updater");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl.get());
  // Tested first, because an overflow also shows up in rc as a write error and would otherwise be
  // reported as a network failure.
  if (sink.overflow) return Err{fmt::format("the answer of {} is larger than {} bytes", url, limit)};
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // The first URL is https, so only a redirect can have left it.
    return Err{fmt::format("request to {} was redirected away from https", url)};
  }
  if (rc != CURLE_OK) {
    // The error buffer holds the more specific text when libcurl wrote one; an empty buffer falls
    // back to the generic text for rc.
    return Err{fmt::format("request to {} failed: {}", url,
                           error[0] ? error : curl_easy_strerror(rc))};
  }
  // Any HTTP status counts as a completed request here; the callers decide what a status means.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

Result<mls::Bytes, std::string> base64_decode(std::string_view text, std::string_view what) {
  // Room for every 4 characters becoming 3 bytes, plus slack for a last group: a 44-character key
  // gets 36 bytes and decodes to 32.
  mls::Bytes out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (!ctx) return Err{std::string("out of memory")};
  EVP_DecodeInit(ctx);
  int n = 0, m = 0;
  int ok = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  // Final flushes any bytes still held in the context, and runs only if the update step did not
  // fail.
  if (ok >= 0) ok = EVP_DecodeFinal(ctx, out.data() + n, &m);
  EVP_ENCODE_CTX_free(ctx);
  if (ok < 0) return Err{fmt::format("{} is not valid Base64", what)};
  // Trims the buffer to the bytes actually decoded.
  out.resize(static_cast<size_t>(n + m));
  return out;
}

bool success(long status) { return status >= 200 && status < 300; }

}  // namespace

// Only the presence of an updater key in a non-empty object matters; its value is not looked at
// here.
bool updates_enabled(const nlohmann::json& plugins) {
  if (!plugins.is_object() || plugins.empty()) return false;
  return plugins.contains("updater");
}

Result<UpdaterConfig, std::string> read_updater_config(const nlohmann::json& entry) {
  UpdaterConfig c;
  if (!entry.is_object()) return Err{std::string("the updater configuration is not an object")};
  auto endpoints = entry.find("endpoints");
  // At least one endpoint is required, and every one must be an https string; one bad entry
  // rejects the whole configuration.
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->empty()) {
    return Err{std::string("the updater configuration has no endpoints")};
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return Err{std::string("an updater endpoint is not a string")};
    if (!is_https_url(e.get<std::string>())) {
      return Err{fmt::format("the updater endpoint {} is not https", e.get<std::string>())};
    }
    c.endpoints.push_back(e.get<std::string>());
  }
  auto key = entry.find("pubkey");
  if (key == entry.end() || !key->is_string()) {
    return Err{std::string("the updater configuration has no public key")};
  }
  c.public_key = QTRY(base64_decode(key->get<std::string>(), "the updater public key"));
  // Ed25519 public keys are 32 bytes; any other length is refused here, so verify never builds a
  // key from it.
  if (c.public_key.size() != 32) {
    return Err{std::string("the updater public key is not an Ed25519 key")};
  }
  // A missing or non-boolean allowDowngrades leaves the default from UpdaterConfig.
  if (auto d = entry.find("allowDowngrades"); d != entry.end() && d->is_boolean()) {
    c.allow_downgrades = d->get<bool>();
  }
  return c;
}

bool is_https_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool https = false;
  // A string libcurl cannot parse as a URL stays false, and so does one whose scheme is not
  // exactly https or whose host is empty.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    https = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && std::strcmp(scheme, "https") == 0 &&
            host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return https;
}

Updater::Updater(UpdaterConfig config, SemanticVersion current, std::filesystem::path target, HttpsTrust trust)
    : config_(std::move(config)),
      current_(std::move(current)),
      target_(std::move(target)),
      trust_(std::move(trust)) {}

// Endpoints are tried in order. A transport error, a non-2xx status, a malformed description or a
// non-https package URL moves on to the next one. The first usable answer decides, and if none
// comes the last error is returned.
Result<std::optional<ReleaseInfo>, std::string> Updater::check() const {
  std::string last_error = "no updater endpoint answered";
  for (const auto& endpoint : config_.endpoints) {
    auto answer = https_get(endpoint, kMaxRelease, trust_);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    // 204 means the endpoint has no release; that is an answer, not a failure, so no further
    // endpoint is asked.
    if (answer->status == 204) return std::optional<ReleaseInfo>();
    if (!success(answer->status)) {
      last_error = fmt::format("Release request failed with status: {}", answer->status);
      continue;
    }
    auto parsed = ipc::parse_json_body(answer->body);
    // A body that does not parse becomes null and falls into the not-valid branch below instead of
    // failing the check.
    nlohmann::ordered_json j = parsed.ok() ? std::move(parsed->value) : nullptr;
    if (!j.is_object() || !j.contains("version") || !j["version"].is_string() ||
        !j.contains("url") || !j["url"].is_string() || !j.contains("signature") ||
        !j["signature"].is_string()) {
      last_error = fmt::format("the release description from {} is not valid", endpoint);
      continue;
    }
    ReleaseInfo release;
    release.version = j["version"].get<std::string>();
    release.url = j["url"].get<std::string>();
    release.signature = j["signature"].get<std::string>();
    if (auto n = j.find("notes"); n != j.end() && n->is_string()) release.notes = n->get<std::string>();
    if (!is_https_url(release.url)) {
      last_error = fmt::format("the package URL {} is not https", release.url);
      continue;
    }
    auto version = SemanticVersion::parse(release.version);
    // An unparsable version ends the check with that error instead of trying the next endpoint.
    if (!version) return Err{version.error()};
    // With downgrades allowed, any version other than the current one counts, e.g. 0.0.9 while
    // running 0.1.0. Otherwise only a higher precedence counts, so 0.1.0 or 0.0.9 against 0.1.0
    // gives no update.
    const bool counts = config_.allow_downgrades ? !(*version == current_)
                                                 : compare_precedence(*version, current_) > 0;
    if (!counts) return std::optional<ReleaseInfo>();
    return std::optional<ReleaseInfo>(std::move(release));
  }
  return Err{last_error};
}

Result<Unit, std::string> Updater::verify(const ReleaseInfo& release, mls::ByteView bytes) const {
  mls::Bytes sig = QTRY(base64_decode(release.signature, "the release signature"));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, config_.public_key.data(), config_.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message whole, so no digest is named and the one-shot DigestVerify is used;
  // a bad key, a bad signature length and a mismatch all end in the same error.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), bytes.data(), bytes.size()) != 1) {
    return Err{std::string("the signature of the update does not verify")};
  }
  return Unit{};
}

Result<mls::Bytes, std::string> Updater::download(const ReleaseInfo& release) const {
  // The https rule is checked again here, for a release that did not come through check.
  if (!is_https_url(release.url)) return Err{fmt::format("the package URL {} is not https", release.url)};
  auto answer = QTRY(https_get(release.url, kMaxPackage, trust_));
  if (!success(answer.status)) {
    return Err{fmt::format("Download request failed with status: {}", answer.status)};
  }
  mls::Bytes bytes(answer.body.begin(), answer.body.end());
  // Only bytes whose signature verifies are handed back.
  QTRY(verify(release, bytes));
  return bytes;
}

Result<Unit, std::string> Updater::install(const DownloadedUpdate& update) const {
  // Verified again before writing, so whatever the DownloadedUpdate went through since download,
  // only signed bytes reach the target.
  QTRY(verify(update.release, update.bytes));
  // Written beside the target and renamed over it, so a crash never leaves a
  // half-written program in place.
  std::filesystem::path tmp = target_;
  tmp += ".update";
  // O_TRUNC overwrites a leftover .update file from an earlier run; the mode makes the new file
  // executable.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Err{fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno))};
  size_t done = 0;
  while (done < update.bytes.size()) {
    ssize_t n = ::write(fd, update.bytes.data() + done, update.bytes.size() - done);
    // A write interrupted by a signal is retried, and a short write continues from where it
    // stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err{fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err))};
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets 0755 whatever umask applied at open, and fsync puts the data on disk before the
  // rename makes it the program.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err{fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err))};
  }
  ::close(fd);
  // rename replaces the target in one step when both paths are on the same filesystem, which the
  // temporary file beside the target provides.
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err{fmt::format("cannot replace {}: {}", target_.string(), std::strerror(err))};
  }
  return Unit{};
}

// No new release ends quietly; any failed step is reported through the sink with a common prefix.
void check_for_update(const Updater& updater, PendingUpdate& slot, UpdateSink& sink) {
  auto fail = [&](const std::string& message) { sink.report("update check failed: " + message); };
  auto release = updater.check();
  if (!release) return fail(release.error());
  if (!*release) return;
  auto bytes = updater.download(**release);
  if (!bytes) return fail(bytes.error());
  // The version is copied before the release is moved into the slot.
  const std::string version = (*release)->version;
  slot.store(DownloadedUpdate{std::move(**release), std::move(*bytes)});
  // The slot is filled before the sink is told; a failed notice is reported but leaves the update
  // stored.
  auto sent = sink.update_ready(version);
  if (!sent) fail(sent.error());
}

}  // namespace quorin::shell
