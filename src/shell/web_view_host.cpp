// The window "main" and its web view: the front end served under the shell's scheme, the
// injected global object, the page's calls, the navigation rules, the page's process and context
// menu, event delivery, the resize borders and the drag region's press.
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk_shell.hpp"

namespace dh::shell::gtk {

namespace {

std::string app_url(std::string_view page) {
  std::string p(page);
  if (!p.starts_with('/')) p.insert(0, "/");
  return fmt::format("{}{}", app_origin, p);
}

// ---- the front end under the shell's scheme ----

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto refuse = [&](const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  // Only the shell's own host answers.
  if (!uri || !is_app_url(uri)) {
    refuse("not found");
    return;
  }
  auto served = app->server().serve(path ? path : "/");
  if (!served) {
    refuse(served.error());
    return;
  }
  // The body lives in the server until the process ends.
  GInputStream* stream = g_memory_input_stream_new_from_data(served->body.data(),
                                                             static_cast<gssize>(served->body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  // Content-Type goes with the other headers: set apart it would be dropped.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebContext* shared_web_context(GtkApp& app) {
  if (app.web_context()) return app.web_context();
  // Ephemeral: the page keeps nothing between runs, so WebKit writes no caches, cookies or
  // storage to the user's folders. Held until the process ends, like the application.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  const std::string scheme(app_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Module scripts and fonts load through CORS; the scheme is a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  app.set_web_context(context);
  return context;
}

// ---- the page's calls ----

void refuse_message(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  // Calls are taken only while the view shows the shell's own page, and only from the script the
  // shell placed in its top frame; anything else is refused without running.
  if (!host->view || !host->own_page() || !jsc_value_is_string(value)) {
    refuse_message(reply, "refused");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  auto call = parse_posted_call(text);
  if (!call) {
    // Every call gets an answer: one that cannot be read is rejected with the reason.
    refuse_message(reply, call.error());
    return TRUE;
  }
  if (host->call_key.empty() || call->key != host->call_key) {
    refuse_message(reply, "refused");
    return TRUE;
  }
  JSCValue* ack = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);
  host->app->handle_call(*host, std::move(*call));
  return TRUE;
}

// ---- navigation ----

void open_outside(WindowHost& host, const char* uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(host.window, uri, GDK_CURRENT_TIME, &error) && error) g_error_free(error);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_app_url(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else is refused; a link the user clicked to a web page opens in the system's
  // browser instead.
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")))
    open_outside(*host, uri);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: its listeners start empty and earlier calls are no longer answered.
    ++host->page;
    host->listened.clear();
  }
}

// ---- the page's process ----

std::string_view ended_because(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the web view";
  }
  return "ended";
}

// The page is brought back (a fresh process, the page loaded anew; it asks the engine what runs),
// unless it keeps ending: then the window gets its system frame back so that it can be closed.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  const auto why = ended_because(reason);
  if (host->restarts.given_up() || !host->view) return;
  if (!host->restarts.ended(PageRestarts::Clock::now())) {
    std::fputs(fmt::format("The installer's page stopped: its web process {}, {} times within {} minutes. It is not "
                           "loaded again; close the window to end the installer.\n",
                           why, host->restarts.recent(), PageRestarts::span.count())
                   .c_str(),
               stderr);
    if (host->window) gtk_window_set_decorated(host->window, TRUE);
    show_stopped_notice(*host, std::string(why), host->restarts.recent());
    return;
  }
  std::fputs(fmt::format("The installer's page stopped: its web process {}. Loading the page again.\n", why).c_str(),
             stderr);
  // Not from inside WebKit's own signal.
  WindowHost* h = host;
  host->app->post([h] {
    if (h->view) webkit_web_view_load_uri(h->view, h->page_url.c_str());
  });
}

// ---- the context menu ----

bool is_editing_entry(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// Takes out of a page's context menu everything but the editing entries (copy, paste and the
// like in text fields); true when nothing is left to show.
bool keep_editing_entries(WebKitContextMenu* menu) {
  // An allow list: navigation (back, forward, stop, reload), links, images, media, frames and
  // whatever a later WebKit adds all go.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  bool after_entry = false;  // a separator stays only between two kept entries
  WebKitContextMenuItem* pending_separator = nullptr;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      if (after_entry && !pending_separator) {
        pending_separator = item;
      } else {
        webkit_context_menu_remove(menu, item);
      }
      continue;
    }
    if (is_editing_entry(webkit_context_menu_item_get_stock_action(item))) {
      after_entry = true;
      pending_separator = nullptr;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  if (pending_separator) webkit_context_menu_remove(menu, pending_separator);
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return keep_editing_entries(menu) ? TRUE : FALSE;
}

// ---- the press that a drag region's move uses ----

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    host->press = Press{true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                        event->time};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  if (event->button == 1) host->press.down = false;
  return FALSE;
}

// ---- window signals ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->app->window_event(*host, WindowEventKind::CloseRequested);
  return FALSE;  // the close goes ahead
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->app->window_destroyed(*host);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  const bool resized = std::pair{w, h} != host->size;
  if (resized) host->size = {w, h};
  host->app->window_event(*host, resized ? WindowEventKind::Resized : WindowEventKind::Moved);
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->app->window_event(*host, event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  host->update_borders();
  return FALSE;
}

// ---- resize borders of the undecorated window ----

struct Border {
  GdkWindowEdge edge;
  GtkAlign halign, valign;
  const char* cursor;
};

constexpr int border_thickness = 5;
constexpr int corner_size = 12;

// Corners last: they lie above the edges where they overlap.
constexpr Border border_kinds[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
};

void border_realized(GtkWidget* widget, gpointer data) {
  const auto* kind = static_cast<const Border*>(data);
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), kind->cursor);
  gdk_window_set_cursor(gtk_widget_get_window(widget), cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean border_pressed(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  const auto* kind = static_cast<const Border*>(data);
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  gtk_window_begin_resize_drag(GTK_WINDOW(top), kind->edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

void add_borders(WindowHost& host) {
  for (const Border& kind : border_kinds) {
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_set_app_paintable(box, TRUE);
    gtk_widget_set_halign(box, kind.halign);
    gtk_widget_set_valign(box, kind.valign);
    const bool corner = kind.halign != GTK_ALIGN_FILL && kind.valign != GTK_ALIGN_FILL;
    const int w = corner ? corner_size : (kind.halign == GTK_ALIGN_FILL ? -1 : border_thickness);
    const int h = corner ? corner_size : (kind.valign == GTK_ALIGN_FILL ? -1 : border_thickness);
    gtk_widget_set_size_request(box, w, h);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(box, "realize", G_CALLBACK(border_realized), const_cast<Border*>(&kind));
    g_signal_connect(box, "button-press-event", G_CALLBACK(border_pressed), const_cast<Border*>(&kind));
    gtk_overlay_add_overlay(GTK_OVERLAY(host.overlay), box);
    host.borders.push_back(box);
  }
}

void apply_background(GtkWidget* window, const Rgba& c) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b,
                                       static_cast<double>(c.a) / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

bool is_app_url(std::string_view uri) {
  const std::string origin(app_origin);
  return uri.starts_with(origin + "/") || uri == origin;
}

bool WindowHost::own_page() const {
  if (!view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_app_url(uri);
}

void WindowHost::run_script(const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WindowHost::answer(std::uint64_t page_at_call, std::uint64_t id, bool ok, const nlohmann::json& value) {
  if (page_at_call != page || !own_page()) return;
  run_script(answer_script(id, ok, value));
}

void WindowHost::deliver_events(const std::vector<std::pair<std::string, std::string>>& events) {
  if (listened.empty() || !own_page()) return;
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const auto& e : events)
    if (listened.contains(e.first)) wanted.push_back(e);
  if (!wanted.empty()) run_script(events_script(wanted));
}

// The mark goes the keyboard's own way into the view, behind the keys the view holds back for its
// page: Control and Alt keep it from the input method, which leaves such keys alone, so it neither
// waits there nor breaks a sequence of dead keys being typed. The view answers each key once the
// page has handled the one before, so the page has every earlier key once it has the mark.
std::optional<std::uint64_t> WindowHost::hand_mark() {
  if (!view || marks >= mark_limit) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* target = gtk_widget_get_realized(widget) ? gtk_widget_get_window(widget) : nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  if (!target || !keyboard) return std::nullopt;
  const std::uint64_t n = ++marks;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = static_cast<guint>(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK);
    // A keyval of 0x01000000 plus a code point is that character.
    event->key.keyval = 0x01000000u + mark_base + static_cast<guint>(n);
    event->key.hardware_keycode = 0;
    event->key.string = g_strdup("");
    gdk_event_set_device(event, keyboard);
    gdk_event_set_source_device(event, keyboard);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  return n;
}

void WindowHost::apply_hints() {
  if (!window) return;
  // A window that is not resizable keeps the size last asked for: its minimum and maximum are
  // that size (the toolkit's own non-resizable mode would size it to its content instead).
  GdkGeometry g{};
  int mask = 0;
  if (!resizable) {
    g.min_width = g.max_width = size.first;
    g.min_height = g.max_height = size.second;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (min_size) {
    g.min_width = min_size->first;
    g.min_height = min_size->second;
    mask = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, mask ? &g : nullptr, static_cast<GdkWindowHints>(mask));
}

void WindowHost::update_borders() {
  const bool show = resizable && !maximized;
  for (GtkWidget* b : borders) gtk_widget_set_visible(b, show);
}

Result<void> build_window(GtkApp& app, WindowHost& host, const WindowConfig& config) {
  const AppContext& ctx = app.context();

  // The window first: it maps at once, showing its background until the page paints.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host.window = GTK_WINDOW(window);
  gtk_window_set_title(host.window, config.title.c_str());
  gtk_window_set_role(host.window, config.label.c_str());
  gtk_window_set_default_size(host.window, config.width, config.height);
  host.size = {config.width, config.height};
  host.resizable = config.resizable;
  if (config.min_width > 0 || config.min_height > 0) host.min_size = std::pair{config.min_width, config.min_height};
  host.apply_hints();
  gtk_window_set_decorated(host.window, config.decorations);
  gtk_window_set_deletable(host.window, config.closable);
  if (config.center) gtk_window_set_position(host.window, GTK_WIN_POS_CENTER);
  apply_background(window, config.background);
  if (ctx.window_icon_rgba.size() == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                               32 * 4, nullptr, nullptr);
    gtk_window_set_icon(host.window, icon);
    g_object_unref(icon);
  }

  host.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), host.overlay);
  if (!config.decorations) add_borders(host);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &host);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &host);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &host);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), &host);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), &host);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &host);

  if (config.visible) {
    gtk_widget_show_all(window);
    host.update_borders();
    if (config.focus) gtk_window_present(host.window);
  }

  WebKitWebContext* web_context = shared_web_context(app);
  auto key = platform::random_bytes(16);
  if (!key) return fail(fmt::format("the page's call key: {}", key.error()));
  for (std::uint8_t b : *key) host.call_key += fmt::format("{:02x}", b);
  host.page_url = app_url(config.page);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (ctx.global_script_object) {
    const std::string pattern = fmt::format("{}/*", app_origin);
    const char* allow[] = {pattern.c_str(), nullptr};
    const std::string source = injected_script(host.call_key);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(message_handler_name);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr))
    return fail("the page's message handler cannot be registered");
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &host);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Drawn without GL: on a machine without a GPU, compositing runs on software GL, which costs the
  // idle choice screen about twice the memory and much of a core, and its page process ended
  // under load (see bench/README.md, "Idle window").
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!view) return fail("the web view cannot be created");
  host.view = WEBKIT_WEB_VIEW(view);

  GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
             config.background.a / 255.0};
  webkit_web_view_set_background_color(host.view, &bg);
  // A file dropped onto the view would navigate it.
  gtk_drag_dest_unset(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &host);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &host);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &host);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &host);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &host);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), &host);

  gtk_container_add(GTK_CONTAINER(host.overlay), view);
  gtk_widget_show(view);
  // The window was shown before the view existed: the keyboard goes to the page.
  gtk_widget_grab_focus(view);
  webkit_web_view_load_uri(host.view, host.page_url.c_str());
  return {};
}

}  // namespace dh::shell::gtk
