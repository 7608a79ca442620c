/*
 * Connects one window's page to the program. A content manager injects the bridge script and
 * routes each {cmd, args} message to receive, which checks the page's origin and then either
 * updates the page's listener table itself or turns the message into an IPC request. Every message
 * is answered once through a PendingReply, at once for rejections and listener changes, or from a
 * closure posted to the main loop for commands. emit consults the listener table, and a new page
 * load empties it.
 */
#include "shell/gtk/page_bridge.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge_script.h"

namespace quorin::shell::gtk {
namespace {

// Quotes and escapes text as a JSON string literal, for use as a reply value or a dispatch
// argument.
std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// The pending answer of one script message: the reply and the JavaScript
// context its value is made in. Touched only on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  // Holds its own references so the reply and the context outlive the signal handler until an
  // asynchronous answer arrives.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(bool ok, std::string_view json) {
    // json is pasted in unquoted, so it must already be JSON text: answer(false, json_string("x"))
    // sends the string {"ok":false,"value":"x"}.
    std::string text = fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", json);
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// Yields nullopt when the member is missing or not a string, and an empty string if the conversion
// gives null.
std::optional<std::string> text_member(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* raw = jsc_value_to_string(v);
    out = std::string(raw ? raw : "");
    g_free(raw);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

PageBridge::PageBridge(const Context& context, std::string label, Invoke invoke, Post post)
    : context_(context), label_(std::move(label)), invoke_(std::move(invoke)), post_(std::move(post)) {
  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                    nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-with-reply-received::quorin", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "quorin", nullptr);
}

PageBridge::~PageBridge() {
  // Disconnecting first keeps WebKit from calling into a destroyed bridge while others still hold
  // references to these objects.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  // A new page has none of the old page's listeners.
  if (e == WEBKIT_LOAD_STARTED) static_cast<PageBridge*>(self)->listeners_.clear();
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  static_cast<PageBridge*>(self)->receive(value, reply);
  // TRUE tells WebKit this handler owns the reply, which may be answered later.
  return TRUE;
}

void PageBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Created before any check so that every early return below still answers, and the unique_ptr
  // frees the reply.
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  std::optional<std::string> cmd, arg_text;
  // With no attached view, cmd stays empty and the message is answered as malformed.
  if (view_ && jsc_value_is_object(value)) {
    cmd = text_member(value, "cmd");
    arg_text = text_member(value, "args");
  }
  if (!cmd || !arg_text) {
    pending->answer(false, json_string("malformed bridge message"));
    return;
  }
  std::string command = std::move(*cmd);
  std::string args = std::move(*arg_text);
  const char* page = webkit_web_view_get_uri(view_);
  // Local means the page's URI starts with the program's own origin; a page with no URI counts as
  // remote.
  const bool local = page && g_str_has_prefix(page, kOrigin);
  if (!local) {
    // Remote content never reaches the program's commands or the host's.
    pending->answer(false, json_string(fmt::format("{} not allowed for remote content", command)));
    return;
  }
  // The host's own commands take their arguments through the same reader,
  // with the same limits, as the program's.
  auto body = ipc::parse_json_body(args);
  // Commands starting with "plugin:" are the host's event commands, handled here without reaching
  // invoke_.
  if (command.rfind("plugin:", 0) == 0) {
    if (!host_command_allowed(context_, command, label_, local)) {
      pending->answer(false, json_string(fmt::format("{} not allowed on window {}", command, label_)));
      return;
    }
    if (!body) {
      pending->answer(false, json_string(body.error()));
      return;
    }
    nlohmann::ordered_json& j = body->value;
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) {
      pending->answer(false, json_string(fmt::format("invalid args for command {}", command)));
      return;
    }
    const std::string event = j["event"].get<std::string>();
    if (command == "plugin:event|listen" && j.contains("handler") && j["handler"].is_number_integer()) {
      const int64_t id = j["handler"].get<int64_t>();
      // Ids are kept in a set, so listening again with the same handler id changes nothing; the
      // answer echoes the id.
      listeners_[event].insert(id);
      pending->answer(true, std::to_string(id));
    } else if (command == "plugin:event|unlisten" && j.contains("eventId") && j["eventId"].is_number_integer()) {
      // This can leave an empty set under the event name, which is why emit also checks for
      // emptiness.
      listeners_[event].erase(j["eventId"].get<int64_t>());
      pending->answer(true, "null");
    } else {
      pending->answer(false, json_string(fmt::format("invalid args for command {}", command)));
    }
    return;
  }
  if (!body) {
    pending->answer(false, json_string(body.error()));
    return;
  }
  ipc::Request request;
  request.command = command;
  request.body = std::move(*body);
  // Task answers arrive on worker threads; the page is only touched from the
  // main loop. The reply is released there too: the responder holds it by
  // address only, and the posted delivery owns it.
  PendingReply* owned = pending.get();
  request.responder = [post = post_, owned](ipc::Answer answer) {
    post([owned, answer = std::move(answer)] {
      owned->answer(answer.ok, answer.json);
      delete owned;
    });
  };
  // If invoke_ is empty or refuses the request, ownership was never handed over, so the reply is
  // answered here and freed by the unique_ptr.
  if (invoke_ && invoke_(std::move(request))) {
    (void)pending.release();  // consumed: the responder answers exactly once
  } else {
    pending->answer(false, json_string(ipc::command_not_found(command)));
  }
}

HostResult PageBridge::emit(std::string_view event, std::string_view payload_json) {
  auto it = listeners_.find(std::string(event));
  // With no listeners nothing is evaluated, and an event nobody listens to still counts as sent.
  if (it == listeners_.end() || it->second.empty()) return Unit{};
  std::string script = fmt::format("window.__QUORIN__.__dispatch({}, {});", json_string(event), payload_json);
  // Listeners are added only after the view check in receive, so a listener entry means view_ is
  // set. payload_json goes in raw: emit("e", "{\"a\":1}") runs window.__QUORIN__.__dispatch("e",
  // {"a":1}); and its result is ignored.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return Unit{};
}

}  // namespace quorin::shell::gtk
