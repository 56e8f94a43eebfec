// The window operations the command layer asks for (the compact pill and back), each carried
// out on the main thread while the asking thread waits.
#include "shell/gtk_shell.hpp"

namespace dh::shell::gtk {

namespace {

// The monitor the window is on, else the primary one, else the first; none when there is none.
GdkMonitor* monitor_of(WindowHost& h) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(h.window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.window));
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

class GtkWindowOps final : public Window {
 public:
  GtkWindowOps(GtkApp& app, WindowHost& host) : app_(app), host_(host) {}

  Result<void> set_min_size(std::optional<std::pair<int, int>> logical) override {
    return run([&](WindowHost& h) {
      h.min_size = logical;
      h.apply_hints();
    });
  }

  Result<void> set_resizable(bool on) override {
    return run([&](WindowHost& h) {
      h.resizable = on;
      h.apply_hints();
      h.update_borders();
    });
  }

  Result<void> set_size(int logical_width, int logical_height) override {
    return run([&](WindowHost& h) {
      h.size = {logical_width, logical_height};
      h.apply_hints();
      gtk_window_resize(h.window, logical_width, logical_height);
    });
  }

  Result<void> set_always_on_top(bool on) override {
    return run([&](WindowHost& h) { gtk_window_set_keep_above(h.window, on); });
  }

  Result<std::optional<Monitor>> current_monitor() override {
    std::optional<Monitor> out;
    auto r = run([&](WindowHost& h) {
      GdkMonitor* m = monitor_of(h);
      if (!m) return;
      const int scale = gdk_monitor_get_scale_factor(m);
      GdkRectangle area{};
      gdk_monitor_get_workarea(m, &area);
      out = Monitor{static_cast<double>(scale), area.x * scale, area.y * scale, area.width * scale,
                    area.height * scale};
    });
    if (!r) return fail(r.error());
    return out;
  }

  Result<void> set_position(int32_t physical_x, int32_t physical_y) override {
    return run([&](WindowHost& h) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(h.window)));
      gtk_window_move(h.window, physical_x / scale, physical_y / scale);
    });
  }

  Result<void> center() override {
    return run([&](WindowHost& h) {
      GdkMonitor* m = monitor_of(h);
      if (!m) return;
      GdkRectangle area{};
      gdk_monitor_get_workarea(m, &area);
      // The size last asked for: a resize just requested has not been carried out yet.
      const auto [w, h2] = h.size;
      gtk_window_move(h.window, area.x + (area.width - w) / 2, area.y + (area.height - h2) / 2);
    });
  }

 private:
  Result<void> run(const std::function<void(WindowHost&)>& op) {
    bool closed = false;
    auto r = app_.on_main([&] {
      if (!host_.window) {
        closed = true;
        return;
      }
      op(host_);
    });
    if (!r) return r;
    if (closed) return fail("the window is closed");
    return {};
  }

  GtkApp& app_;
  WindowHost& host_;
};

}  // namespace

std::shared_ptr<Window> make_window_ops(GtkApp& app, WindowHost& host) {
  return std::make_shared<GtkWindowOps>(app, host);
}

}  // namespace dh::shell::gtk
