// The bridge of one window's page. The injected script (bridge_script.h)
// sends {cmd, args} messages; the program's commands become IPC requests,
// the host's own event commands register the page's listeners, and events
// go back to those listeners. Each window owns one. Main thread only: the
// answers of task commands, which come from worker threads, are posted here
// before they touch the page.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "ipc/invoke.h"
#include "shell/context.h"
#include "shell/host.h"

namespace quorin::shell::gtk {

class PageBridge {
 public:
  // `invoke` hands a request of the program's commands on (false: not a
  // command); `post` runs a function on the main loop.
  using Invoke = std::function<bool(ipc::Request)>;
  using Post = std::function<void(std::function<void()>)>;

  PageBridge(const Context& context, std::string label, Invoke invoke, Post post);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The content manager that carries the bridge script and the message
  // handler, for the web view to be created with.
  WebKitUserContentManager* content() const { return content_; }
  // The view whose page this bridge serves; set once, after its creation.
  void attach(WebKitWebView* view);

  // Sends `event` with the JSON `payload` to the page's listeners of it.
  HostResult emit(std::string_view event, std::string_view payload_json);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);

  const Context& context_;
  const std::string label_;
  Invoke invoke_;
  Post post_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // event name -> handler ids of the page now loaded
  std::map<std::string, std::set<int64_t>> listeners_;
};

}  // namespace quorin::shell::gtk
