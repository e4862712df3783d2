/*
 * Opens separate top-level web windows, found again by label, and reports back when one goes away.
 * Calls to open and close are carried to the shell's loop thread, where a record per window is
 * built or looked up; the caller waits for the status. GTK signals then drive the record:
 * navigation requests are put to the caller's filter, and the window's destroy drops the record
 * before it tells the caller.
 */
#include "platform/linux/gtk_captcha_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <string>

namespace zephlin::platform {

// Held by shared_ptr, so that work queued on the loop keeps it alive by its own copy.
struct GtkCaptchaWindow::Impl {
  struct Win {
    // Leads the static destroy handler back to the map that owns this record.
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    std::function<bool(const std::string&)> navigate;
    std::function<void()> closed;
  };
  // Touched on the loop thread only.
  std::map<std::string, std::unique_ptr<Win>> windows;

  // Every navigation passes the caller's filter; a window the page opens never does.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Other decisions, such as those on responses, fall to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<Win*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    // A missing address or an empty filter counts as a refusal. The filter is asked about new
    // windows too: for one it accepts, allowed is true, yet the type test below still ignores the
    // request.
    const bool allowed = uri && w->navigate && w->navigate(uri);
    if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Moved out first, because the erase frees the record that holds it. Called after the erase,
    // the callback finds the label free again.
    auto closed = std::move(w->closed);
    w->impl->windows.erase(w->label);  // w is gone from here on
    if (closed) closed();
  }

  util::Status build(const CaptchaWindowOptions& options, std::function<bool(const std::string&)> navigate,
                     std::function<void()> closed) {
    // The label is the map key; a second window under it would replace a record whose signals are
    // still connected.
    if (windows.count(options.label)) return util::err("窗口 " + options.label + " 已打开");
    auto w = std::make_unique<Win>();
    w->impl = this;
    w->label = options.label;
    w->navigate = std::move(navigate);
    w->closed = std::move(closed);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Runs in the top frame before the page's own scripts; the two null lists leave it
    // unrestricted by address.
    WebKitUserScript* script =
        webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view holds its own references to both by now.
    g_object_unref(content);
    g_object_unref(context);
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), options.resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(w->window), view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
    // The move below empties w, but the record stays at the same address, so the pointers given to
    // the signals hold.
    Win* raw = w.get();
    windows[options.label] = std::move(w);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
    gtk_widget_show_all(raw->window);
    return util::Status::success();
  }

  util::Status close(const std::string& label) {
    // An unknown label is a success: there is nothing left to close.
    auto it = windows.find(label);
    // Like the close button: the window goes, and its destroy tells the caller.
    if (it != windows.end()) gtk_window_close(GTK_WINDOW(it->second->window));
    return util::Status::success();
  }
};

namespace {
// Runs fn on the loop thread and waits for its answer; at once when this is the loop thread.
util::Status on_loop(Shell& shell, std::function<util::Status()> fn) {
  // Posting from the loop thread and then waiting would block the very thread that has to run fn.
  if (shell.on_loop_thread()) return fn();
  // Shared because std::function needs a copyable callable and a promise can't be copied.
  auto done = std::make_shared<std::promise<util::Status>>();
  auto answer = done->get_future();
  if (!shell.post([done, fn = std::move(fn)] { done->set_value(fn()); })) return util::err("窗口程序已退出");
  return answer.get();
}
}  // namespace

GtkCaptchaWindow::GtkCaptchaWindow(Shell& shell) : shell_(shell), impl_(std::make_shared<Impl>()) {}

GtkCaptchaWindow::~GtkCaptchaWindow() {
  for (auto& [label, w] : impl_->windows) {
    // Without this, on_destroy would erase from the map during the loop over it; it also means
    // closed isn't called here.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
}

util::Status GtkCaptchaWindow::open(const CaptchaWindowOptions& options, std::function<bool(const std::string&)> navigate,
                                    std::function<void()> closed) {
  // Mutable so that the callbacks can be moved on into build, which makes the closure good for one
  // run.
  return on_loop(shell_, [impl = impl_, options, navigate = std::move(navigate), closed = std::move(closed)]() mutable {
    return impl->build(options, std::move(navigate), std::move(closed));
  });
}

util::Status GtkCaptchaWindow::close(const std::string& label) {
  return on_loop(shell_, [impl = impl_, label] { return impl->close(label); });
}

}  // namespace zephlin::platform
