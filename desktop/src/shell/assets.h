// Serving the embedded web export: which asset answers a request path, its
// bytes, its content type and, for pages, the Content-Security-Policy header.
// Pure functions over the context; no GUI dependency, any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mls/bytes.h"
#include "shell/context.h"

namespace quorin::shell {

// The table key of a request path: one trailing "/" dropped, percent-decoded,
// "index.html" when empty, with exactly one leading "/".
std::string asset_key(std::string_view request_path);

// The asset that answers `request_path`: the key, else key + ".html", else
// key + "/index.html", else "/index.html" (every route of the single-page
// interface loads the page). Null only when the table has no "/index.html".
const Asset* resolve_asset(const AssetTable& table, std::string_view request_path);

// The uncompressed bytes of an embedded asset.
Result<mls::Bytes, std::string> asset_bytes(const Asset& asset);

// "text/html", "text/javascript", ... from the key's extension;
// "application/octet-stream" when unknown.
std::string_view content_type(std::string_view key);
bool is_html(std::string_view key);

// The Content-Security-Policy header value of an HTML response: the
// configured directives in order; script-src gets every script hash, the
// page's own hashes and 'nonce-{nonce}'; frozen directives (style-src) are
// sent exactly as configured.
std::string csp_header(const Context& context, std::string_view page_key, std::string_view nonce);

// A fresh random nonce: 16 random bytes in standard Base64.
std::string fresh_nonce();

}  // namespace quorin::shell
