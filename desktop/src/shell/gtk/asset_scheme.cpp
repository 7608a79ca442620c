/*
 * Serves requests of the custom URI scheme from the embedded assets. serve first checks that the
 * URI belongs to the application's origin, then resolves the path to an asset and copies its bytes
 * into a memory stream. It answers with a 200 response that carries the content type, and HTML
 * pages also get a security policy header with a fresh nonce. register_asset_scheme installs serve
 * with the Context as its data and marks the scheme secure and CORS-enabled.
 */
#include "shell/gtk/asset_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "shell/assets.h"

namespace quorin::shell::gtk {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const Context& context = *static_cast<const Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Every early return goes through this lambda, so each request ends either here with a GIO error
  // or with the response at the end.
  auto fail = [&](int code, const char* text) {
    GError* e = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  // Only the application's own origin is served.
  if (!uri || !(g_str_has_prefix(uri, kOrigin) || g_strcmp0(uri, "quorin://localhost") == 0)) {
    return fail(G_IO_ERROR_PERMISSION_DENIED, "not the application's origin");
  }
  // A null path is looked up as the root "/".
  const Asset* asset = resolve_asset(context.assets, path ? path : "/");
  if (!asset) return fail(G_IO_ERROR_NOT_FOUND, "no such asset");
  auto bytes = asset_bytes(*asset);
  if (!bytes) return fail(G_IO_ERROR_INVALID_DATA, bytes.error().c_str());
  const size_t size = bytes->size();
  GBytes* body = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The memory stream keeps its own reference to the bytes, so the local one can be dropped here;
  // the stream is likewise released once the response holds it.
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(content_type(asset->key));
  // WebKit reads the type from the response object, the page from the
  // header: both are set.
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (is_html(asset->key)) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                csp_header(context, asset->key, fresh_nonce()).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const Context& context) {
  // The const is cast away only to fit the gpointer user data. serve reads the Context back as
  // const, and no destroy notify is given, so the web context never frees it.
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve, const_cast<Context*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace quorin::shell::gtk
