// The X connection breaking (the display server ended, the session is closing). Kept apart from the
// shell: Xlib's headers define names (Status, None, Bool) that clash with the program's own.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>

namespace zephlin::platform {
namespace {

std::function<void()>& last_steps_slot() {
  static std::function<void()> steps;
  return steps;
}

// GDK's own handler ends the process at once (_exit) when the connection breaks, and Xlib ends it after
// any handler returns: the last steps run first.
int on_x_io_error(Display*) {
  static std::atomic<bool> once{false};
  if (!once.exchange(true) && last_steps_slot()) last_steps_slot()();
  ::_exit(1);
}

}  // namespace

void install_x11_display_lost(std::function<void()> last_steps) {
  last_steps_slot() = std::move(last_steps);
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(&on_x_io_error);
}

}  // namespace zephlin::platform
