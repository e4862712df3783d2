#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zephlin::platform {
namespace {

constexpr const char* kScheme = "zephlin";
constexpr const char* kOrigin = "zephlin://app";

}  // namespace

struct GtkShell::Impl {
  struct Win {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // holds our reference
    WebKitWebContext* context = nullptr;          // holds our reference
    std::function<void()> on_close;
    // The last button press in the page: a native drag starts from it.
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
    bool pressed = false;
  };

  AssetHandler assets;
  std::function<void(const PageMessage&)> on_message;
  std::map<std::string, std::unique_ptr<Win>> windows;
  std::function<bool(std::optional<int>)> gate;
  int exit_code = 0;
  bool running = false;
  std::atomic<bool> ended{false};
  std::thread::id loop_thread = std::this_thread::get_id();

  Win* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // An exit request; carried out when the gate lets it through.
  void exit_request(std::optional<int> code) {
    if (!running) return;
    if (gate && !gate(code)) return;
    exit_code = code.value_or(0);
    running = false;
    gtk_main_quit();
  }

  // The scheme is answered by the shell that set the last asset handler.
  static Impl*& current() {
    static Impl* impl = nullptr;
    return impl;
  }

  void register_scheme() { current() = this; }

  // Each window has a web context of its own, so that the network process goes with the last window
  // (put away to the tray) as it never started under --minimized. A context made without a data
  // manager keeps the default one's folders: the page's saved choices stay.
  static WebKitWebContext* new_context() {
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, kScheme, &Impl::on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // Module scripts load in CORS mode, which a scheme must take part in.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return ctx;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    Impl* self = current();
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Only the application's own host is served.
    std::string prefix = std::string(kOrigin) + "/";
    if (uri.rfind(prefix, 0) != 0 || !self || !self->assets) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse a = self->assets(path ? path : "/");
    auto* body = new std::string(std::move(a.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, its type included.
    soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
    for (const auto& [k, v] : a.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (!w->impl->on_message) return;
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v)) return;
    char* text = jsc_value_to_string(v);
    const char* uri = webkit_web_view_get_uri(w->view);
    PageMessage m{w->label, uri ? uri : "", text ? text : ""};
    g_free(text);
    w->impl->on_message(m);
  }

  // The page never leaves the application origin, and opens no windows of its own.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      std::string uri = req ? webkit_uri_request_get_uri(req) : "";
      std::string prefix = std::string(kOrigin) + "/";
      if (uri.rfind(prefix, 0) != 0 && uri != "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // The page draws the frameless window's title bar; a page that did not load, or whose web process
  // ended, draws nothing, so the system's frame comes back to move and close the window by.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    gtk_window_set_decorated(GTK_WINDOW(static_cast<Win*>(data)->window), TRUE);
    return FALSE;
  }
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    gtk_window_set_decorated(GTK_WINDOW(static_cast<Win*>(data)->window), TRUE);
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->button = ev->button;
    w->x_root = ev->x_root;
    w->y_root = ev->y_root;
    w->time = ev->time;
    w->pressed = true;
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Win*>(data)->pressed = false;
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // The close is always prevented; the handler decides what closing means.
    if (w->on_close) {
      auto f = w->on_close;
      f();
    }
    return TRUE;
  }

  // Messages of a page that is going must not reach the record that goes with it.
  static void release(Win* w) {
    if (w->context) g_object_unref(w->context);  // the view keeps its own until it goes
    w->context = nullptr;
    if (!w->content) return;
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_unref(w->content);
    w->content = nullptr;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    release(w);
    Impl* impl = w->impl;
    impl->windows.erase(w->label);  // w is gone from here on
    if (impl->windows.empty()) impl->exit_request(std::nullopt);
  }
};

bool GtkShell::display_available() {
  // GTK looks for GL when it opens the display, which maps the GL driver (with software rendering,
  // LLVM: about 50 MB resident) into a process that never draws with it: the page draws without GPU
  // compositing. Turned off for GTK's start only, so that what the program starts keeps the user's
  // setting; one the user set is left as it is.
  const bool ours = g_getenv("GDK_GL") == nullptr;
  if (ours) g_setenv("GDK_GL", "disable", TRUE);
  const bool up = gtk_init_check(nullptr, nullptr);
  if (ours) {
    g_unsetenv("GDK_GL");
    // The web view says so on every window, naming a setting the user never made.
    g_log_set_handler(
        nullptr, G_LOG_LEVEL_WARNING,
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
          if (message && g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed to initialize GL"))
            return;
          g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
  }
  return up;
}

// In gtk_x11_display_lost.cpp: Xlib's headers define names (Status, None) that clash with ours.
void install_x11_display_lost(std::function<void()> last_steps);

std::string GtkShell::toolkit_version() const {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

void GtkShell::on_display_lost(std::function<void()> last_steps) { install_x11_display_lost(std::move(last_steps)); }

GtkShell::GtkShell() : impl_(std::make_shared<Impl>()) { gtk_init(nullptr, nullptr); }

GtkShell::~GtkShell() {
  if (Impl::current() == impl_.get()) Impl::current() = nullptr;
  impl_->ended = true;
  impl_->running = false;
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    Impl::release(w.get());
    gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
}

std::string GtkShell::app_origin() const { return kOrigin; }

void GtkShell::set_asset_handler(AssetHandler handler) {
  impl_->assets = std::move(handler);
  impl_->register_scheme();
}

void GtkShell::set_message_handler(std::function<void(const PageMessage&)> handler) {
  impl_->on_message = std::move(handler);
}

bool GtkShell::has_window(const std::string& label) { return impl_->find(label) != nullptr; }

util::Status GtkShell::create_window(const WindowSpec& asked) {
  if (impl_->find(asked.label)) return util::err("a window labelled " + asked.label + " exists already");
  impl_->register_scheme();
  auto w = std::make_unique<Impl::Win>();
  w->impl = impl_.get();
  w->label = asked.label;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::zephlin", G_CALLBACK(&Impl::on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler(content, "zephlin");
  w->context = Impl::new_context();
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context, "user-content-manager", content, nullptr));
  w->content = content;
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without GPU compositing neither process loads a GL driver (its software renderer alone held
  // about 45 MB of the program's resident memory while it sat in the tray).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
  // The browser's own menu (back, reload, inspect) has no place in the program's window.
  g_signal_connect(w->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button_release), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), asked.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), asked.width, asked.height);
  gtk_window_set_decorated(GTK_WINDOW(w->window), asked.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(w->window), asked.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!asked.decorations) {
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), w.get());
  }
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
  std::string page = asked.page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  // The entry document is served at the root, where the page's router expects to start.
  if (page == "index.html") page.clear();
  webkit_web_view_load_uri(w->view, (std::string(kOrigin) + "/" + page).c_str());
  GtkWidget* window = w->window;
  impl_->windows[asked.label] = std::move(w);
  if (asked.visible) gtk_widget_show(window);
  return {};
}

void GtkShell::set_close_handler(const std::string& label, std::function<void()> on_close) {
  if (auto* w = impl_->find(label)) w->on_close = std::move(on_close);
}

namespace {
util::Status no_window(const std::string& label) { return util::err("window " + label + " not found"); }
}  // namespace

util::Status GtkShell::show(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_show(w->window);
  return {};
}

util::Status GtkShell::hide(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_hide(w->window);
  return {};
}

util::Status GtkShell::destroy(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_destroy(w->window);  // on_destroy drops the record
  return {};
}

util::Status GtkShell::minimize(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_iconify(GTK_WINDOW(w->window));
  return {};
}

util::Status GtkShell::unminimize(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

util::Status GtkShell::maximize(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_maximize(GTK_WINDOW(w->window));
  return {};
}

util::Status GtkShell::unmaximize(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_unmaximize(GTK_WINDOW(w->window));
  return {};
}

util::Result<bool> GtkShell::is_maximized(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label).take_error();
  return gtk_window_is_maximized(GTK_WINDOW(w->window)) ? true : false;
}

util::Result<bool> GtkShell::is_visible(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label).take_error();
  return gtk_widget_get_visible(w->window) ? true : false;
}

util::Status GtkShell::set_focus(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

util::Status GtkShell::start_drag(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  if (!w->pressed) return util::err("no mouse button is down in the window");
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->button), static_cast<gint>(w->x_root),
                             static_cast<gint>(w->y_root), w->time);
  w->pressed = false;
  return {};
}

void GtkShell::evaluate_script(const std::string& label, std::string script) {
  auto* w = impl_->find(label);
  if (!w) return;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool GtkShell::on_loop_thread() const { return g_main_context_is_owner(g_main_context_default()); }

bool GtkShell::post(std::function<void()> fn) {
  if (impl_->ended) return false;
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

int GtkShell::run(std::function<bool(std::optional<int> code)> exit_gate) {
  impl_->gate = std::move(exit_gate);
  impl_->running = true;
  impl_->loop_thread = std::this_thread::get_id();
  gtk_main();
  impl_->ended = true;
  return impl_->exit_code;
}

void GtkShell::request_exit(int code) {
  std::weak_ptr<Impl> weak = impl_;
  post([weak, code] {
    if (auto impl = weak.lock()) impl->exit_request(code);
  });
}

void GtkShell::snapshot_png(const std::string& label, std::filesystem::path out,
                            std::function<void(std::string, std::size_t)> done) {
  auto* w = impl_->find(label);
  if (!w) return done("window " + label + " not found", 0);
  struct Job {
    std::filesystem::path out;
    std::function<void(std::string, std::size_t)> done;
  };
  auto* job = new Job{std::move(out), std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!surface) {
          std::string why = error ? error->message : "no snapshot";
          if (error) g_error_free(error);
          return j->done(why, 0);
        }
        // Drawn into an image surface of our own, whose pixels can be read.
        int width = 0, height = 0;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_t* probe = cairo_create(surface);
        cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
        cairo_destroy(probe);
        width = static_cast<int>(x2 - x1);
        height = static_cast<int>(y2 - y1);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(image);
        cairo_set_source_surface(cr, surface, -x1, -y1);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(image);
        std::set<std::uint32_t> colours;
        const unsigned char* pixels = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < height && colours.size() < 4096; ++y)
          for (int x = 0; x < width; ++x) {
            std::uint32_t px;
            std::memcpy(&px, pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
            colours.insert(px);
          }
        cairo_status_t st = cairo_surface_write_to_png(image, j->out.c_str());
        cairo_surface_destroy(image);
        cairo_surface_destroy(surface);
        j->done(st == CAIRO_STATUS_SUCCESS ? std::string() : std::string(cairo_status_to_string(st)), colours.size());
      },
      job);
}

}  // namespace zephlin::platform
