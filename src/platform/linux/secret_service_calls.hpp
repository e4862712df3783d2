#pragma once
// The Secret Service calls of the libsecret backend: one search or listing of a service's items, and
// the calls per item (reads, deletes, writes) many under way at once on a main context of their own.
// For libsecret_backend.cpp alone: it brings the libsecret and GLib headers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The item-path calls: one D-Bus call per item, without the object libsecret makes for each item it
// hands out (two more round trips each, which at thousands of items is most of the time).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "platform/secret_backend.hpp"
#include "util/result.hpp"

namespace zephlin::platform::secret_service {

// Attributes service and account, matched alone (entries of other tools with them count).
const SecretSchema* zephlin_schema();

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

template <class T>
struct GObj {
  T* p = nullptr;
  explicit GObj(T* v = nullptr) : p(v) {}
  ~GObj() {
    if (p) g_object_unref(p);
  }
  GObj(const GObj&) = delete;
  GObj& operator=(const GObj&) = delete;
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(zephlin_schema(), "service", service.c_str(), "account", account.c_str(),
                                      nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

util::Error from_gerror(GError* e);
util::Result<SecretService*> open_service();
// The secrets a search with these attributes finds, of the accounts the wanted filter takes.
util::Result<SecretMap> search(GHashTable* attrs, const std::function<bool(const std::string&)>& wanted);

// Runs `count` asynchronous calls with at most `window` waiting at once, on a main context of its
// own, so a batch costs the service's time and not one round trip per item. The first failure stops
// further calls; the ones under way are waited for.
class Pipeline {
 public:
  using Start = std::function<void(std::size_t i, GAsyncReadyCallback done, gpointer tag)>;
  using Finish = std::function<util::Status(std::size_t i, GObject* source, GAsyncResult* result)>;

  static util::Status run(std::size_t count, std::size_t window, Start start, Finish finish) {
    Pipeline p(count, window, std::move(start), std::move(finish));
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    p.fill();
    while (p.pending_ > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (p.error_) return *p.error_;
    return util::Status::success();
  }

 private:
  struct Tag {
    Pipeline* p;
    std::size_t i;
  };
  Pipeline(std::size_t count, std::size_t window, Start start, Finish finish)
      : count_(count), window_(window), start_(std::move(start)), finish_(std::move(finish)) {}

  void fill() {
    while (!error_ && pending_ < window_ && next_ < count_) {
      ++pending_;
      const std::size_t i = next_++;
      start_(i, &Pipeline::done, new Tag{this, i});
    }
  }
  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    Pipeline* p = tag->p;
    const std::size_t i = tag->i;
    delete tag;
    --p->pending_;
    if (auto st = p->finish_(i, source, result); !st && !p->error_) p->error_ = st.take_error();
    p->fill();
  }

  std::size_t count_, window_;
  Start start_;
  Finish finish_;
  std::size_t next_ = 0, pending_ = 0;
  std::optional<util::Error> error_;
};

constexpr std::size_t kCallWindow = 128;

// The items of one service attribute as a search lists them, with the account attribute of each.
struct Listing {
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> accounts;
  std::size_t unlocked = 0;  // paths[0, unlocked) are unlocked
};

util::Result<Listing> list_items(SecretService* service, const std::string& name);
// The secrets of the listed items whose account the wanted filter takes, read in a few GetSecrets
// calls. For an account stored more than once the most recently changed readable item counts.
// Fails when a wanted account has only locked items.
util::Result<SecretMap> read_values(SecretService* service, const Listing& listing,
                                    const std::function<bool(const std::string&)>& wanted);
// Deletes the items, many calls under way at once. An item already gone counts as deleted.
util::Status delete_paths(SecretService* service, const std::vector<std::string>& paths);
// The default collection, unlocked, for writing.
util::Status with_collection(SecretService* service, const std::function<util::Status(SecretCollection*)>& use);

}  // namespace zephlin::platform::secret_service
