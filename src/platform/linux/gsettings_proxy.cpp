#include "platform/linux/gsettings_proxy.hpp"

#include <gio/gio.h>

#include <memory>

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

std::string full(const Key& k) { return std::string(k.schema) + " " + k.key; }

template <class T, void (*F)(T*)>
struct Unref {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
void unref_object(GSettings* s) { g_object_unref(s); }
using SettingsPtr = std::unique_ptr<GSettings, Unref<GSettings, unref_object>>;
using VariantPtr = std::unique_ptr<GVariant, Unref<GVariant, g_variant_unref>>;

// g_settings_new aborts on an unknown schema, so look it up first.
util::Result<SettingsPtr> open(const char* schema, const char* key) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* found = src ? g_settings_schema_source_lookup(src, schema, TRUE) : nullptr;
  if (!found) return util::err(std::string(kNoSystemProxy) + ": " + schema);
  bool has = g_settings_schema_has_key(found, key);
  g_settings_schema_unref(found);
  if (!has) return util::err(std::string(kNoSystemProxy) + ": " + schema + " " + key);
  return SettingsPtr(g_settings_new(schema));
}

util::Status set_value(const Key& k, GVariant* floating) {
  auto s = open(k.schema, k.key);
  if (!s.ok()) {
    if (floating) g_variant_unref(g_variant_ref_sink(floating));
    return std::move(s).take_error();
  }
  if (!g_settings_set_value(s->get(), k.key, floating)) return util::err("GSettings 拒绝了 " + full(k));
  return {};
}

}  // namespace

util::Result<util::Json> GSettingsProxy::read() {
  util::Json out = util::Json::object();
  for (const auto& k : kKeys) {
    auto s = open(k.schema, k.key);
    if (!s.ok()) return std::move(s).take_error();
    VariantPtr v(g_settings_get_value(s->get(), k.key));
    gchar* text = g_variant_print(v.get(), TRUE);
    out[full(k)] = std::string(text);
    g_free(text);
  }
  return out;
}

util::Status GSettingsProxy::apply(const std::string& host, std::uint16_t port) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const char* h : kBypass) g_variant_builder_add(&b, "s", h);
  if (auto st = set_value(kKeys[0], g_variant_builder_end(&b)); !st.ok()) return st;
  if (auto st = set_value(kKeys[1], g_variant_new_boolean(TRUE)); !st.ok()) return st;
  for (int i = 2; i < 8; i += 2) {
    if (auto st = set_value(kKeys[i], g_variant_new_string(host.c_str())); !st.ok()) return st;
    if (auto st = set_value(kKeys[i + 1], g_variant_new_int32(port)); !st.ok()) return st;
  }
  if (auto st = set_value(kKeys[8], g_variant_new_string("manual")); !st.ok()) return st;
  g_settings_sync();
  return {};
}

util::Status GSettingsProxy::restore(const util::Json& saved) {
  if (!saved.is_object()) return util::err("记录的系统代理设置无法读取");
  std::string first_error;
  for (const auto& k : kKeys) {
    auto it = saved.find(full(k));
    if (it == saved.end() || !it->is_string()) continue;
    auto s = open(k.schema, k.key);
    if (!s.ok()) return std::move(s).take_error();
    VariantPtr def(g_settings_get_value(s->get(), k.key));
    GError* e = nullptr;
    GVariant* v = g_variant_parse(g_variant_get_type(def.get()), it->get<std::string>().c_str(), nullptr, nullptr, &e);
    if (!v) {
      if (first_error.empty()) first_error = std::string("记录的 ") + full(k) + " 无法解析: " + (e ? e->message : "");
      if (e) g_error_free(e);
      continue;
    }
    if (!g_settings_set_value(s->get(), k.key, v) && first_error.empty()) first_error = "GSettings 拒绝了 " + full(k);
  }
  g_settings_sync();
  if (!first_error.empty()) return util::err(first_error);
  return {};
}

}  // namespace zephlin::platform
