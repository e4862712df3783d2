/*
 * Shows a tray icon with a menu through an AppIndicator and turns GTK signals back into the
 * caller's callbacks. create makes the indicator, and set_menu and set_icon return an error until
 * it has. Menu entries become GTK widgets whose activate handler reports the entry's id to
 * on_menu; images become numbered PNG files that the indicator loads by name. Where the indicator
 * falls back to a GtkStatusIcon, a replaced class method connects its click to on_icon. Impl holds
 * the state these paths share, and the signal handlers carry plain pointers to it.
 */
#include "platform/linux/ayatana_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <system_error>

namespace zephlin::platform {

struct AyatanaTray::Impl {
  std::filesystem::path icon_dir;
  // Null until create has made it; the other methods take a non-null value to mean that the tray
  // exists.
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
  unsigned icon_serial = 0;
  GtkWidget* show_item = nullptr;  // of the menu last built

  // Payload of one menu entry's handler. The closure's destroy callback deletes it, so it lives as
  // long as the signal connection.
  struct ItemData {
    Impl* impl;
    std::string id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    if (d->impl->on_menu) d->impl->on_menu(d->id);
  }

  // In a tray of the XEmbed kind the indicator falls back to a status icon, whose left click the tray
  // host sends as "activate": that opens the window, as a left click on the icon does elsewhere.
  using Fallback = GtkStatusIcon* (*)(AppIndicator*);
  // The class method that was in place before the hook. The class is shared by the process's
  // indicators, so one static pointer serves them, while the Impl is looked up per indicator under
  // kImplKey.
  static inline Fallback library_fallback = nullptr;
  static constexpr const char* kImplKey = "zephlin-tray-impl";

  static void on_status_activate(GtkStatusIcon*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->on_icon) impl->on_icon(TrayIconEvent::left_up);
  }

  // Calls the saved method to get the status icon, then connects the click to the Impl stored on
  // this indicator. A null icon, or an indicator without an Impl, passes through unchanged.
  static GtkStatusIcon* fallback_with_activate(AppIndicator* indicator) {
    GtkStatusIcon* icon = library_fallback ? library_fallback(indicator) : nullptr;
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(indicator), kImplKey));
    if (icon && impl) {
      // The library's own handler would pop the menu up on a left click; the right click still does.
      g_signal_handlers_disconnect_matched(icon, G_SIGNAL_MATCH_ID, g_signal_lookup("activate", GTK_TYPE_STATUS_ICON), 0,
                                           nullptr, nullptr, nullptr);
      g_signal_connect(icon, "activate", G_CALLBACK(&Impl::on_status_activate), impl);
    }
    return icon;
  }

  void hook_fallback() {
    g_object_set_data(G_OBJECT(indicator), kImplKey, this);
    auto* klass = APP_INDICATOR_GET_CLASS(indicator);
    // A second indicator finds the hook already installed. Saving the pointer again would make
    // library_fallback point at this replacement, which would then call itself without end.
    if (klass->fallback == &Impl::fallback_with_activate) return;
    library_fallback = klass->fallback;
    klass->fallback = &Impl::fallback_with_activate;
  }

  // Recursive: submenus are built by the same method, so an entry with the id "show" sets
  // show_item at whatever depth it sits, and the last one met wins.
  GtkWidget* build(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case MenuItem::Kind::separator:
          w = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::check:
          w = gtk_check_menu_item_new_with_label(it.label.c_str());
          // Set before the handler is connected below: changing the state emits "activate", which
          // would otherwise report a click nobody made.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked ? TRUE : FALSE);
          break;
        case MenuItem::Kind::submenu:
          w = gtk_menu_item_new_with_label(it.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(it.children));
          break;
        case MenuItem::Kind::item:
          w = gtk_menu_item_new_with_label(it.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(w, it.enabled ? TRUE : FALSE);
      if (it.kind == MenuItem::Kind::item || it.kind == MenuItem::Kind::check) {
        auto* d = new ItemData{this, it.id};
        g_signal_connect_data(w, "activate", G_CALLBACK(&Impl::on_activate), d,
                              [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
      }
      if (it.id == "show") show_item = w;
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
  }

  // The indicator reads icons by name from a folder: each image gets a new name so none is cached.
  util::Result<std::string> write_icon(const RgbaImage& img) {
    // Four bytes per pixel without row padding: a 32 by 32 image needs at least 4096 bytes. A
    // shorter buffer would be read past its end.
    if (img.width == 0 || img.height == 0 || img.rgba.size() < std::size_t(img.width) * img.height * 4)
      return util::err("the icon image is empty");
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    // The pixbuf borrows the pixels without copying them, so img must stay alive until the unref
    // below.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                             static_cast<int>(img.height), static_cast<int>(img.width * 4), nullptr,
                                             nullptr);
    // The first image has old number 0 and new number 1: zephlin-tray-1.png is written, and
    // removing the missing number 0 is no error.
    std::string old = "zephlin-tray-" + std::to_string(icon_serial);
    std::string name = "zephlin-tray-" + std::to_string(++icon_serial);
    auto path = icon_dir / (name + ".png");
    GError* error = nullptr;
    gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string why = error ? error->message : "the icon could not be written";
      if (error) g_error_free(error);
      return util::err(why);
    }
    // Deleted after the new file is complete, so a failed save leaves the old image on disk.
    std::filesystem::remove(icon_dir / (old + ".png"), ec);
    return name;
  }
};

AyatanaTray::AyatanaTray(std::filesystem::path icon_dir) : impl_(std::make_unique<Impl>()) {
  impl_->icon_dir = std::move(icon_dir);
}

AyatanaTray::~AyatanaTray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  std::error_code ec;
  std::filesystem::remove(impl_->icon_dir / ("zephlin-tray-" + std::to_string(impl_->icon_serial) + ".png"), ec);
}

util::Status AyatanaTray::create(TrayIconSpec spec) {
  if (impl_->indicator) return util::err("the tray icon exists already");
  impl_->on_menu = std::move(spec.on_menu);
  impl_->on_icon = std::move(spec.on_icon);
  // Themed icon name used when no image is given or when writing it fails, so a bad image does not
  // keep the tray from appearing.
  std::string icon_name = "network-vpn";
  if (spec.icon) {
    auto written = impl_->write_icon(*spec.icon);
    if (written.ok()) icon_name = *written;
  }
  impl_->indicator = app_indicator_new(("zephlin-" + spec.id).c_str(), icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return util::err("the tray icon could not be created");
  // Installed before the indicator is made active, so a fallback after that runs the replaced
  // method.
  impl_->hook_fallback();
  app_indicator_set_icon_theme_path(impl_->indicator, impl_->icon_dir.c_str());
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return set_menu(std::move(spec.menu));
}

bool AyatanaTray::exists() { return impl_->indicator != nullptr; }

util::Status AyatanaTray::set_menu(std::vector<MenuItem> menu) {
  if (!impl_->indicator) return util::err("no tray icon");
  // The old target goes with the old menu: let go of it first.
  if (impl_->show_item) app_indicator_set_secondary_activate_target(impl_->indicator, nullptr);
  impl_->show_item = nullptr;
  GtkWidget* m = impl_->build(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(m));
  // The indicator has no left-click event of its own; a middle click opens the window instead.
  if (impl_->show_item) app_indicator_set_secondary_activate_target(impl_->indicator, impl_->show_item);
  return {};
}

util::Status AyatanaTray::set_icon(std::optional<RgbaImage> icon) {
  if (!impl_->indicator) return util::err("no tray icon");
  // No image means keep the current icon, and counts as success.
  if (!icon) return {};
  auto name = impl_->write_icon(*icon);
  if (!name.ok()) return util::err(name.error());
  app_indicator_set_icon_full(impl_->indicator, name->c_str(), "Zephlin");
  return {};
}

}  // namespace zephlin::platform
