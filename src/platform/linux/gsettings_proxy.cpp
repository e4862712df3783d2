/*
 * Saves, sets and puts back the desktop proxy held in GSettings. read() turns the keys of kKeys
 * into a JSON object of printed values, apply() points http, https and socks at one host and port,
 * and restore() parses such an object back into the keys. Both writers prefer a Batch, which
 * gathers the changes and hands them over together, and otherwise write key by key in the order of
 * kKeys. read() and apply() first check that the backend can really keep a setting, since
 * GSettings itself would accept the write regardless.
 */
#include "platform/linux/gsettings_proxy.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

namespace zephlin::platform {
namespace {

struct Key {
  const char* schema;
  const char* key;
};
// Restored in this order: the mode last, so programs never see a half-set proxy switched on.
constexpr Key kKeys[] = {
    {"org.gnome.system.proxy", "ignore-hosts"}, {"org.gnome.system.proxy", "use-same-proxy"},
    {"org.gnome.system.proxy.http", "host"},    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},   {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},   {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "mode"},
};

// Loopback, the private ranges and plain host names stay direct.
constexpr const char* kBypass[] = {"localhost", "127.0.0.0/8", "::1",           "10.0.0.0/8",
                                   "172.16.0.0/12", "192.168.0.0/16", "*.local"};

// The name a value is saved under, for example "org.gnome.system.proxy.http port". read() writes
// it and restore() looks it up, so a changed format would make restore() pass over records saved
// earlier.
std::string full(const Key& k) { return std::string(k.schema) + " " + k.key; }

template <class T, void (*F)(T*)>
struct Unref {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
// g_object_unref takes an untyped pointer, which does not fit the F(T*) parameter of Unref; this
// wrapper gives it the right type.
void unref_object(GSettings* s) { g_object_unref(s); }
using SettingsPtr = std::unique_ptr<GSettings, Unref<GSettings, unref_object>>;
using VariantPtr = std::unique_ptr<GVariant, Unref<GVariant, g_variant_unref>>;

// g_settings_new aborts on an unknown schema, so look it up first.
util::Result<SettingsPtr> open(const char* schema, const char* key) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* found = src ? g_settings_schema_source_lookup(src, schema, TRUE) : nullptr;
  if (!found) return util::err(std::string(kNoSystemProxy) + ": " + schema);
  // The key is checked as well as the schema, because GSettings also aborts when asked for a key
  // that its schema lacks.
  bool has = g_settings_schema_has_key(found, key);
  g_settings_schema_unref(found);
  if (!has) return util::err(std::string(kNoSystemProxy) + ": " + schema + " " + key);
  return SettingsPtr(g_settings_new(schema));
}

util::Status set_value(const Key& k, GVariant* floating) {
  auto s = open(k.schema, k.key);
  if (!s.ok()) {
    // A setter would have consumed the floating value. None is reached here, so the reference is
    // sunk and dropped to free it.
    if (floating) g_variant_unref(g_variant_ref_sink(floating));
    return std::move(s).take_error();
  }
  if (!g_settings_set_value(s->get(), k.key, floating)) return util::err("GSettings 拒绝了 " + full(k));
  return {};
}

// The proxy schema in delay mode with its http, https and socks children, which share its pending
// changes: one apply hands every key to the backend as one change (a keyfile or dconf write each,
// instead of one per key), and programs never see the mode ahead of the hosts.
class Batch {
 public:
  // Empty when the installed schemas do not declare the children; the keys are then set one by one.
  static std::optional<Batch> open_all() {
    // Every key is looked up before any settings object is made, so the calls below cannot abort
    // on a missing schema or key.
    for (const auto& k : kKeys)
      if (!open(k.schema, k.key).ok()) return std::nullopt;
    GSettingsSchema* found = g_settings_schema_source_lookup(g_settings_schema_source_get_default(), kRoot, TRUE);
    if (!found) return std::nullopt;
    gchar** names = g_settings_schema_list_children(found);
    bool all = true;
    // g_settings_get_child aborts on a child the schema does not declare, so the names are
    // compared first.
    for (const char* child : kChildren) all = all && names && g_strv_contains(names, child);
    g_strfreev(names);
    g_settings_schema_unref(found);
    if (!all) return std::nullopt;
    Batch b;
    b.root_.reset(g_settings_new(kRoot));
    // Delay mode has to come before the children are fetched: they inherit the root's backend at
    // that moment, and with it the shared set of pending changes.
    g_settings_delay(b.root_.get());
    for (std::size_t i = 0; i < std::size(kChildren); ++i) b.children_[i].reset(g_settings_get_child(b.root_.get(), kChildren[i]));
    return b;
  }

  // Picks the object by exact schema name: "org.gnome.system.proxy.https" gives children_[1], and
  // the bare root schema falls through to root_.
  GSettings* of(const Key& k) {
    std::string_view schema = k.schema;
    for (std::size_t i = 0; i < std::size(kChildren); ++i)
      if (schema == std::string(kRoot) + "." + kChildren[i]) return children_[i].get();
    return root_.get();
  }

  // Refused as a direct write would be: not writable (locked down) or not of the key's type.
  util::Status set(const Key& k, GVariant* floating) {
    GSettings* s = of(k);
    // A write in delay mode is only noted down, so a locked key has to be found by asking now;
    // apply() reports nothing back.
    if (!g_settings_is_writable(s, k.key)) {
      if (floating) g_variant_unref(g_variant_ref_sink(floating));
      return util::err("GSettings 拒绝了 " + full(k));
    }
    if (!g_settings_set_value(s, k.key, floating)) return util::err("GSettings 拒绝了 " + full(k));
    return {};
  }

  VariantPtr get(const Key& k) { return VariantPtr(g_settings_get_value(of(k), k.key)); }

  // Applying the root sends the children's changes too. A batch destroyed before this call drops
  // its pending changes, which lets GSettingsProxy::apply simply return when a key is refused.
  void apply() { g_settings_apply(root_.get()); }

 private:
  static constexpr const char* kRoot = "org.gnome.system.proxy";
  static constexpr const char* kChildren[] = {"http", "https", "socks"};
  SettingsPtr root_;
  // Same order as kChildren; open_all() and of() pair the two by index.
  SettingsPtr children_[std::size(kChildren)];
};

// Returns a floating value, which the setter it is passed to takes over.
GVariant* bypass_list() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const char* h : kBypass) g_variant_builder_add(&b, "s", h);
  return g_variant_builder_end(&b);
}

}  // namespace

namespace {

// dconf writes through its service on the session bus: running, or started on demand.
bool dconf_writer_present(GDBusConnection* bus) {
  constexpr const char* kName = "ca.desrt.dconf";
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // A failed or timed-out call gives null and counts as "not running"; the question of whether the
  // service can be started still follows.
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!names) return false;
  const gchar** list = nullptr;
  // The array is newly allocated but its strings point into names, so only the array is freed, and
  // names must stay alive until the search is done.
  g_variant_get(names, "(^a&s)", &list);
  const bool found = list && g_strv_contains(list, kName);
  g_free(list);
  g_variant_unref(names);
  return found;
}

// A backend that keeps nothing (memory, null) or cannot reach its writer (dconf with no session bus)
// takes every write and loses it: the desktop would never see the proxy.
util::Status backend_reachable() {
  GSettingsBackend* b = g_settings_backend_get_default();
  // The backend classes are not public types, so they are told apart by their type name.
  const std::string type = b ? G_OBJECT_TYPE_NAME(b) : "";
  if (b) g_object_unref(b);
  if (type.empty() || type == "GMemorySettingsBackend" || type == "GNullSettingsBackend")
    return util::err(std::string(kNoSystemProxy) + ": GSettings 没有可保存设置的后端");
  if (type == "DConfSettingsBackend") {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
      std::string why = e ? e->message : "";
      if (e) g_error_free(e);
      return util::err(std::string(kNoSystemProxy) + ": 没有可用的会话总线（" + why + "）");
    }
    const bool writer = dconf_writer_present(bus);
    g_object_unref(bus);
    if (!writer) return util::err(std::string(kNoSystemProxy) + ": 会话总线上没有 dconf 服务");
  }
  return {};
}

}  // namespace

util::Result<util::Json> GSettingsProxy::read() {
  if (auto st = backend_reachable(); !st.ok()) return std::move(st).take_error();
  util::Json out = util::Json::object();
  for (const auto& k : kKeys) {
    auto s = open(k.schema, k.key);
    if (!s.ok()) return std::move(s).take_error();
    VariantPtr v(g_settings_get_value(s->get(), k.key));
    // Printed with type annotations, so a value without an evident type still parses: an empty
    // list becomes "@as []", a port stays "8080", and a string keeps its quotes, as in 'none'.
    gchar* text = g_variant_print(v.get(), TRUE);
    out[full(k)] = std::string(text);
    g_free(text);
  }
  return out;
}

util::Result<SystemProxyState> GSettingsProxy::state() {
  auto mode = open(kKeys[8].schema, kKeys[8].key);
  auto http = open(kKeys[2].schema, kKeys[2].key);
  auto port = open(kKeys[3].schema, kKeys[3].key);
  if (!mode.ok()) return std::move(mode).take_error();
  if (!http.ok()) return std::move(http).take_error();
  if (!port.ok()) return std::move(port).take_error();
  gchar* m = g_settings_get_string(mode->get(), kKeys[8].key);
  gchar* h = g_settings_get_string(http->get(), kKeys[2].key);
  const int p = g_settings_get_int(port->get(), kKeys[3].key);
  SystemProxyState out{std::string(m) == "manual", std::string(h) + ":" + std::to_string(p)};
  g_free(m);
  g_free(h);
  return out;
}

util::Status GSettingsProxy::apply(const std::string& host, std::uint16_t port) {
  if (auto st = backend_reachable(); !st.ok()) return st;
  if (auto batch = Batch::open_all()) {
    // Nothing reaches the backend unless every key was taken.
    if (auto st = batch->set(kKeys[0], bypass_list()); !st.ok()) return st;
    if (auto st = batch->set(kKeys[1], g_variant_new_boolean(TRUE)); !st.ok()) return st;
    // Steps over host and port pairs: 2 and 3 are http, 4 and 5 https, 6 and 7 socks.
    for (int i = 2; i < 8; i += 2) {
      if (auto st = batch->set(kKeys[i], g_variant_new_string(host.c_str())); !st.ok()) return st;
      if (auto st = batch->set(kKeys[i + 1], g_variant_new_int32(port)); !st.ok()) return st;
    }
    if (auto st = batch->set(kKeys[8], g_variant_new_string("manual")); !st.ok()) return st;
    batch->apply();
    g_settings_sync();
    return {};
  }
  // Without a batch each write goes out by itself. A refused key returns before the mode is
  // reached, so "manual" is not set on top of an incomplete address.
  if (auto st = set_value(kKeys[0], bypass_list()); !st.ok()) return st;
  if (auto st = set_value(kKeys[1], g_variant_new_boolean(TRUE)); !st.ok()) return st;
  for (int i = 2; i < 8; i += 2) {
    if (auto st = set_value(kKeys[i], g_variant_new_string(host.c_str())); !st.ok()) return st;
    if (auto st = set_value(kKeys[i + 1], g_variant_new_int32(port)); !st.ok()) return st;
  }
  if (auto st = set_value(kKeys[8], g_variant_new_string("manual")); !st.ok()) return st;
  // Writes may still be on their way to the backend; this waits for them, so they are not lost if
  // the process ends soon after.
  g_settings_sync();
  return {};
}

// One bad entry does not stop the others: the first parse or write error is remembered, the loop
// goes on, and the error is returned once the remaining values are back.
util::Status GSettingsProxy::restore(const util::Json& saved) {
  if (!saved.is_object()) return util::err("记录的系统代理设置无法读取");
  std::string first_error;
  std::optional<Batch> batch = Batch::open_all();
  for (const auto& k : kKeys) {
    auto it = saved.find(full(k));
    // A key that was not recorded, or not as text, keeps its present value and is no error.
    if (it == saved.end() || !it->is_string()) continue;
    SettingsPtr one;
    if (!batch) {
      auto s = open(k.schema, k.key);
      if (!s.ok()) return std::move(s).take_error();
      one = std::move(*s);
    }
    // The present value serves only to give the key's type, so that "8080" is parsed as the
    // integer the port needs and a text of another type is refused by the parser.
    VariantPtr def(batch ? batch->get(k).release() : g_settings_get_value(one.get(), k.key));
    GError* e = nullptr;
    GVariant* v = g_variant_parse(g_variant_get_type(def.get()), it->get<std::string>().c_str(), nullptr, nullptr, &e);
    if (!v) {
      if (first_error.empty()) first_error = std::string("记录的 ") + full(k) + " 无法解析: " + (e ? e->message : "");
      if (e) g_error_free(e);
      continue;
    }
    bool taken = batch ? batch->set(k, v).ok() : g_settings_set_value(one.get(), k.key, v);
    if (!taken && first_error.empty()) first_error = "GSettings 拒绝了 " + full(k);
  }
  // Applied even after an error, so the values that were accepted still go back.
  if (batch) batch->apply();
  g_settings_sync();
  if (!first_error.empty()) return util::err(first_error);
  return {};
}

}  // namespace zephlin::platform
