/*
 * Turns a request path into a table key and resolves it, with fallbacks to pages. It then inflates
 * the asset's Brotli bytes and picks a content type from the key's suffix. For HTML, csp_header
 * builds the policy around a nonce such as fresh_nonce returns. Every function only reads the
 * context and the embedded table.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorin::shell {
namespace {

// Value of one hex digit in either case, or -1 so the caller keeps the '%' as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" -> "A"; a "%" without two hexadecimal digits is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%4" at the very end is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41", 4 * 16 + 1 = 65; the extra step of two consumes both digits.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The trailing slash goes before decoding, so "a%2F" keeps its decoded "/". Leading slashes,
// decoded ones included, are all stripped. Example: "//docs/" becomes "//docs", then "docs", then
// "/docs". Both "/" and "" give "/index.html".
std::string asset_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  size_t first = path.find_first_not_of('/');
  path = first == std::string::npos ? std::string() : path.substr(first);
  if (path.empty()) path = "index.html";
  return "/" + path;
}

const Asset* resolve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key(request_path);
  if (const Asset* a = table.find(key)) return a;
  if (const Asset* a = table.find(key + ".html")) return a;
  if (const Asset* a = table.find(key + "/index.html")) return a;
  return table.find("/index.html");
}

Result<mls::Bytes, std::string> asset_bytes(const Asset& asset) {
  mls::Bytes out(asset.size);
  // out_size goes in as the buffer size and comes back as the count written; a short result is
  // reported as corruption just like a decoder failure.
  size_t out_size = out.size();
  // An empty file compresses to a stream that decodes into nothing; the
  // decoder wants a valid output pointer all the same.
  uint8_t dummy = 0;
  auto status = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &out_size,
                                        out.empty() ? &dummy : out.data());
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return Err{std::string("corrupt embedded asset ") + std::string(asset.key)};
  }
  return out;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},
      {".json", "application/json"},  {".map", "application/json"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".svg", "image/svg+xml"},      {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".txt", "text/plain"},
      {".wasm", "application/wasm"},  {".woff", "font/woff"},
      {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},         {".webmanifest", "application/manifest+json"},
  }};
  // The first matching suffix wins, and matching is case sensitive, so "/a.PNG" gets
  // application/octet-stream; "/a.mjs" also ends in ".js" and gets the same type.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return type;
  }
  return "application/octet-stream";
}

bool is_html(std::string_view key) { return ends_with(key, ".html"); }

std::string csp_header(const Context& context, std::string_view page_key, std::string_view nonce) {
  const std::vector<std::string>* page_hashes = nullptr;
  // There is no break, so with duplicate page keys the last entry's hashes are used. A page
  // without an entry gets only the asset script hashes and the nonce.
  for (const auto& [page, hashes] : context.page_hashes) {
    if (page == page_key) page_hashes = &hashes;
  }
  std::string out;
  for (const auto& d : context.csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    const bool frozen = std::find(context.csp_frozen_directives.begin(),
                                  context.csp_frozen_directives.end(),
                                  d.name) != context.csp_frozen_directives.end();
    // Only an unfrozen script-src is extended, e.g. "script-src 'self'" becomes "script-src 'self'
    // 'sha256-…' 'nonce-N'", with the page's own hashes between.
    if (d.name != "script-src" || frozen) continue;
    for (const auto& h : context.assets.script_hashes()) out += ' ' + h;
    if (page_hashes) {
      for (const auto& h : *page_hashes) out += ' ' + h;
    }
    out += " 'nonce-";
    out += nonce;
    out += '\'';
  }
  return out;
}

std::string fresh_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The system generator failing leaves no safe nonce; an unusable one
    // (no inline script can carry it) is the safe answer.
    return "unavailable";
  }
  unsigned char b64[32];
  // 16 bytes encode to 24 characters plus a NUL, which the 32-byte buffer holds; n counts the 24
  // without the NUL.
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace quorin::shell
