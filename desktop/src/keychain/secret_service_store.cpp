#include "keychain/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quorin::keychain {

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return fmt::format("the Secret Service did not answer within {} ms", timeout.count());
}

namespace {

using Clock = std::chrono::steady_clock;

// Generic items, matched by their attributes only (not by the schema name).
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  explicit ItemList(GList* l) : list(l) {}
  ItemList(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

// Where a callback leaves its result. It lives on the heap and is freed by
// whichever side lets go last, so a call abandoned after its time-out leaves
// nothing dangling.
struct Slot {
  GAsyncResult* result = nullptr;
  int holders = 2;  // the waiter and the callback
  void let_go() {
    if (--holders == 0) {
      if (result) g_object_unref(result);
      delete this;
    }
  }
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
  slot->let_go();
}

// One operation of the store, on the store's thread: the cancellable and the
// deadline that its asynchronous calls share, and the thread's main context,
// which it runs while it waits.
class Operation {
 public:
  Operation(GMainContext* context, SecretService** service, Clock::time_point deadline,
            std::chrono::milliseconds budget)
      : context_(context), service_(service), budget_(budget), deadline_(deadline),
        cancellable_(g_cancellable_new()) {}
  ~Operation() { g_object_unref(cancellable_); }
  Operation(const Operation&) = delete;

  // The service proxy the store keeps between operations (null until made).
  SecretService*& service() { return *service_; }

  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
  using Finish = std::function<void(GAsyncResult*)>;

  // Starts one asynchronous call and runs the context until its callback has
  // come, then hands the result to `finish`. False when the deadline passed
  // first (the call was cancelled and its result, if any, dropped).
  bool run(const Start& start, const Finish& finish) {
    if (timed_out_ || Clock::now() >= deadline_) {
      timed_out_ = true;
      return false;
    }
    auto* slot = new Slot();
    start(cancellable_, on_ready, slot);
    bool cancelled = false;
    Clock::time_point grace{};
    while (!slot->result) {
      const auto now = Clock::now();
      if (!cancelled && now >= deadline_) {
        g_cancellable_cancel(cancellable_);
        cancelled = true;
        timed_out_ = true;
        // A cancelled call answers at once; give up on one that does not.
        grace = now + std::chrono::seconds(2);
      }
      if (cancelled && now >= grace) break;
      wait_until(cancelled ? grace : deadline_);
    }
    GAsyncResult* result = slot->result;
    if (result && !timed_out_) finish(result);
    slot->let_go();
    return !timed_out_;
  }

  std::chrono::milliseconds budget() const { return budget_; }

 private:
  // One blocking iteration of the context, woken at `until` at the latest.
  void wait_until(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left, 0) + 1));
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  GMainContext* context_;
  SecretService** service_;
  std::chrono::milliseconds budget_;
  Clock::time_point deadline_;
  GCancellable* cancellable_;
  bool timed_out_ = false;
};

KeychainError from_gerror(const GError* e) {
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
    return {KeychainError::Kind::NoService, std::string(kNoSecretServiceText)};
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return {KeychainError::Kind::Locked, std::string(kLockedText)};
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return KeychainError::not_found();
  return KeychainError::other(e && e->message ? e->message : "unknown Secret Service failure");
}

// Runs one call of `op`, mapping a time-out or a GError into a KeychainError.
// `finish` returns false and sets the GError when the call failed.
template <typename Finish>
KeychainResult<Unit> call(Operation& op, const Operation::Start& start, Finish finish) {
  ErrorPtr error;
  bool ok = false;
  bool answered = op.run(start, [&](GAsyncResult* r) {
    GError* e = nullptr;
    ok = finish(r, &e);
    error.reset(e);
  });
  if (!answered) return Err{KeychainError{KeychainError::Kind::TimedOut, timed_out_text(op.budget())}};
  if (!ok) return Err{from_gerror(error.get())};
  return Unit{};
}

AttributesPtr attributes(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  return AttributesPtr(secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr));
}

// The store's proxy of the Secret Service, made on first use. Making it
// calls nothing on the bus; a missing service shows in the first real call.
KeychainResult<SecretService*> get_service(Operation& op) {
  if (op.service()) return op.service();
  SecretService* made = nullptr;
  QTRY(call(
      op,
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, d);
      },
      [&](GAsyncResult* r, GError** e) {
        made = secret_service_open_finish(r, e);
        return made != nullptr;
      }));
  op.service() = made;
  return made;
}

// Every item with the service and account, locked or not, with the secrets of
// the unlocked ones loaded. Never asks to unlock.
KeychainResult<std::unique_ptr<ItemList>> search(Operation& op, SecretService* service, std::string_view svc,
                                                 std::string_view account) {
  auto attrs = attributes(svc, account);
  auto items = std::make_unique<ItemList>();
  QTRY(call(
      op,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_search(service, &kSchema, attrs.get(),
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c, cb,
                              d);
      },
      [&](GAsyncResult* r, GError** e) {
        items->list = secret_service_search_finish(service, r, e);
        return *e == nullptr;
      }));
  return items;
}

// The first unlocked item of the list, or the failure: missing when the list
// is empty, locked when every item is.
KeychainResult<SecretItem*> first_unlocked(const ItemList& items) {
  if (!items.list) return Err{KeychainError::not_found()};
  for (GList* l = items.list; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (!secret_item_get_locked(item)) return item;
  }
  return Err{KeychainError{KeychainError::Kind::Locked, std::string(kLockedText)}};
}

KeychainResult<mls::SecretBytes> read_item(Operation& op, std::string_view svc, std::string_view account) {
  auto service = QTRY(get_service(op));
  auto items = QTRY(search(op, service, svc, account));
  SecretItem* item = QTRY(first_unlocked(*items));
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    QTRY(call(
        op, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_load_secret(item, c, cb, d); },
        [&](GAsyncResult* r, GError** e) { return secret_item_load_secret_finish(item, r, e) != FALSE; }));
    value.reset(secret_item_get_secret(item));
    if (!value) return Err{KeychainError::other("the Secret Service gave no data for the item")};
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return mls::SecretBytes(mls::ByteView(reinterpret_cast<const uint8_t*>(data), length));
}

KeychainResult<Unit> write_item(Operation& op, std::string_view svc, std::string_view account, mls::ByteView data,
                                DataKind kind) {
  auto service = QTRY(get_service(op));
  // libsecret copies the data into its own memory, which it wipes on release.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                  kind == DataKind::Text ? "text/plain" : "application/octet-stream"));

  // An existing item is replaced where it is, so that one account never has
  // two items.
  auto items = QTRY(search(op, service, svc, account));
  if (items->list) {
    SecretItem* item = QTRY(first_unlocked(*items));
    return call(
        op,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_set_secret(item, value.get(), c, cb, d); },
        [&](GAsyncResult* r, GError** e) { return secret_item_set_secret_finish(item, r, e) != FALSE; });
  }

  // A new item goes to the default keyring, which must be there and open:
  // storing into a locked one would wait on an unlock prompt.
  GObjectPtr<SecretCollection> collection;
  QTRY(call(
      op,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      [&](GAsyncResult* r, GError** e) {
        collection.reset(secret_collection_for_alias_finish(r, e));
        return *e == nullptr;
      }));
  if (!collection) return Err{KeychainError::other("the Secret Service has no default keyring")};
  if (secret_collection_get_locked(collection.get()))
    return Err{KeychainError{KeychainError::Kind::Locked, std::string(kLockedText)}};

  auto attrs = attributes(svc, account);
  const std::string label = fmt::format("{} ({})", account, svc);
  return call(
      op,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_store(service, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                             value.get(), c, cb, d);
      },
      [&](GAsyncResult* r, GError** e) { return secret_service_store_finish(service, r, e) != FALSE; });
}

KeychainResult<Unit> remove_items(Operation& op, std::string_view svc, std::string_view account) {
  auto service = QTRY(get_service(op));
  auto items = QTRY(search(op, service, svc, account));
  if (!items->list) return Err{KeychainError::not_found()};
  for (GList* l = items->list; l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data)))
      return Err{KeychainError{KeychainError::Kind::Locked, std::string(kLockedText)}};
  for (GList* l = items->list; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    QTRY(call(
        op, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); },
        [&](GAsyncResult* r, GError** e) { return secret_item_delete_finish(item, r, e) != FALSE; }));
  }
  return Unit{};
}

}  // namespace

// The store's thread: runs queued operations one at a time on its own main
// context, and keeps the service proxy. Everything GLib of the store happens
// on this thread.
class SecretServiceStore::Worker {
 public:
  Worker() : context_(g_main_context_new()), thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
    g_main_context_unref(context_);
  }

  // Runs `fn` on the thread with an operation whose deadline is `budget`
  // from now, and waits for its answer. Every operation ends by its deadline
  // and a short grace, so the wait is bounded.
  template <typename T>
  KeychainResult<T> perform(std::chrono::milliseconds budget, const std::function<KeychainResult<T>(Operation&)>& fn) {
    const auto deadline = Clock::now() + budget;
    std::promise<KeychainResult<T>> answer;
    auto future = answer.get_future();
    post([&] {
      Operation op(context_, &service_, deadline, budget);
      answer.set_value(fn(op));
    });
    return future.get();
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Lets the context handle what is ready (replies that came late, signals,
  // released subscriptions) without blocking.
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  void loop() {
    g_main_context_push_thread_default(context_);
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) break;  // stopping, with nothing left to do
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      drain();
      job();
      drain();
    }
    if (service_) g_object_unref(service_);
    drain();
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  SecretService* service_ = nullptr;  // used on the thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::thread thread_;                      // last: started once the rest exists
};

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout)
    : timeout_(timeout), worker_(std::make_unique<Worker>()) {}

SecretServiceStore::~SecretServiceStore() = default;

KeychainResult<mls::SecretBytes> SecretServiceStore::read(std::string_view svc, std::string_view account) {
  return worker_->perform<mls::SecretBytes>(timeout_, [&](Operation& op) { return read_item(op, svc, account); });
}

KeychainResult<Unit> SecretServiceStore::write(std::string_view svc, std::string_view account, mls::ByteView data,
                                               DataKind kind) {
  return worker_->perform<Unit>(timeout_, [&](Operation& op) { return write_item(op, svc, account, data, kind); });
}

KeychainResult<Unit> SecretServiceStore::remove(std::string_view svc, std::string_view account) {
  return worker_->perform<Unit>(timeout_, [&](Operation& op) { return remove_items(op, svc, account); });
}

}  // namespace quorin::keychain
