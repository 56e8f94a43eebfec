// The window's own notice after its page has stopped for good.
#include <fmt/format.h>

#include "shell/gtk_shell.hpp"
#include "shell/stopped_notice.hpp"

namespace dh::shell::gtk {

namespace {

// The page's colours, so that the notice reads like the window it replaces.
constexpr const char* notice_css =
    ".dh-notice { background-color: #05060a; }"
    ".dh-notice label { color: #d9d5cc; font-size: 14px; }"
    ".dh-notice label.dh-title { color: #f2ede5; font-size: 22px; font-weight: 600; }"
    ".dh-notice label.dh-install { color: #9fe0b3; }";

// A provider added to a style context styles that widget alone, not its children, so the panel and
// each label come through here.
void style(GtkWidget* widget, GtkCssProvider* css, const char* cls) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (cls) gtk_style_context_add_class(context, cls);
}

GtkWidget* text_line(GtkWidget* box, GtkCssProvider* css, const std::string& text, const char* cls) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Caps the natural width at about 64 characters, so a long sentence wraps instead of widening
  // the box.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 64);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  style(label, css, cls);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  return label;
}

// What the timer needs between ticks. The labels belong to the widget tree, so freeing this leaves
// them alone; `host` has to outlive it.
struct Notice {
  WindowHost* host = nullptr;
  std::string why;
  std::size_t times = 0;
  GtkWidget* install = nullptr;
  GtkWidget* close = nullptr;
};

// Asks for the engine on each call, so one created after the notice appeared is picked up; the
// local holds it while the raw pointer is in use.
StoppedNotice texts(const Notice& n) {
  auto engine = n.host->app->state().engine();
  return stopped_notice(n.why, n.times, PageRestarts::span.count(), engine.get());
}

// Once a second while the window lasts: the install's line follows the install.
gboolean refresh(gpointer data) {
  auto* n = static_cast<Notice*>(data);
  // Tested before the labels are touched, since they go with the window. Removing the source makes
  // GLib run drop_notice, which frees `n`.
  if (!n->host->window || !n->host->notice) return G_SOURCE_REMOVE;
  const StoppedNotice t = texts(*n);
  // Set only on a change, which spares the label a new layout each second.
  if (t.install != gtk_label_get_text(GTK_LABEL(n->install))) gtk_label_set_text(GTK_LABEL(n->install), t.install.c_str());
  if (t.close != gtk_label_get_text(GTK_LABEL(n->close))) gtk_label_set_text(GTK_LABEL(n->close), t.close.c_str());
  return G_SOURCE_CONTINUE;
}

void drop_notice(gpointer data) { delete static_cast<Notice*>(data); }

void close_clicked(GtkButton*, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->app->close_window(*host);
}

}  // namespace

void show_stopped_notice(WindowHost& host, std::string why, std::size_t times) {
  // Returns before anything is allocated; a notice already up stays, with its one timer.
  if (!host.window || !host.overlay || host.notice) return;
  auto* n = new Notice{&host, std::move(why), times};
  const StoppedNotice t = texts(*n);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, notice_css, -1, nullptr);
  GtkWidget* panel = gtk_event_box_new();
  style(panel, css, "dh-notice");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 48);
  gtk_widget_set_margin_end(box, 48);
  gtk_container_add(GTK_CONTAINER(panel), box);
  text_line(box, css, t.title, "dh-title");
  text_line(box, css, t.why, nullptr);
  n->install = text_line(box, css, t.install, "dh-install");
  n->close = text_line(box, css, t.close, nullptr);
  GtkWidget* button = gtk_button_new_with_mnemonic("_Close");
  gtk_widget_set_halign(button, GTK_ALIGN_START);
  gtk_widget_set_margin_top(button, 6);
  g_signal_connect(button, "clicked", G_CALLBACK(close_clicked), &host);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  // The style contexts hold their own references by now.
  g_object_unref(css);

  // The view stays (its process is gone, it shows nothing); the notice lies over it, under the
  // resize borders.
  gtk_overlay_add_overlay(GTK_OVERLAY(host.overlay), panel);
  // A new overlay child goes on top; index 0 moves the panel below the border boxes that
  // build_window added earlier.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(host.overlay), panel, 0);
  gtk_widget_show_all(panel);
  host.notice = panel;
  // Focus needs the button inside the shown window, hence after show_all.
  gtk_widget_grab_focus(button);
  // From here the timer owns `n`.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, refresh, n, drop_notice);
}

}  // namespace dh::shell::gtk
