// The native file and folder picker behind "dialog|open".
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "shell/gtk_shell.hpp"

namespace dh::shell::gtk {

namespace {

// The picker's settings, with the values that hold when the page leaves an option out. A filter is
// its display name and its extensions without the leading dot, as extension_pattern adds "*."
// itself.
struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// Null options, or a member that is absent or null, keep the defaults, so {"multiple": null} reads
// as false. A known member of the wrong type fails the whole read, with a message saying what was
// expected. Members with other names are ignored.
Result<DialogOptions> read_options(const nlohmann::json& j) {
  DialogOptions o;
  if (j.is_null()) return o;
  if (!j.is_object()) return fail("invalid dialog options: expected an object");
  auto flag = [&](const char* key, bool& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return fail(fmt::format("invalid dialog options: {} must be a boolean", key));
    out = it->get<bool>();
    return {};
  };
  auto text = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("invalid dialog options: {} must be a string", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto r = flag("directory", o.directory); !r) return fail(r.error());
  if (auto r = flag("multiple", o.multiple); !r) return fail(r.error());
  if (auto r = text("title", o.title); !r) return fail(r.error());
  if (auto r = text("defaultPath", o.default_path); !r) return fail(r.error());
  if (auto it = j.find("filters"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid dialog options: filters must be a list");
    for (const auto& f : *it) {
      // For an f that is no object both iterators are just its end(). The test below asks
      // is_object() first, so they are not dereferenced then.
      auto name = f.is_object() ? f.find("name") : f.end();
      auto exts = f.is_object() ? f.find("extensions") : f.end();
      if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array())
        return fail("invalid dialog options: a filter needs a name and a list of extensions");
      std::vector<std::string> list;
      for (const auto& e : *exts) {
        if (!e.is_string()) return fail("invalid dialog options: an extension must be a string");
        list.push_back(e.get<std::string>());
      }
      o.filters.emplace_back(name->get<std::string>(), std::move(list));
    }
  }
  return o;
}

// "*.ext" matching either case; the extension's own characters are matched literally.
std::string extension_pattern(std::string_view ext) {
  // "png" gives "*.[pP][nN][gG]" and "7z" gives "*.7[zZ]". A wildcard character is put in brackets
  // to lose its meaning, so "*" gives "*.[*]", which matches names ending in ".*" and not every
  // file.
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// The picker adds what was picked to the desktop's list of recently used files. The installer
// keeps nothing of the user's between runs: an entry the picker made goes again as soon as it
// appears, before the list is written (a little later), while the user's own entries stay. The
// toolkit's switch for the list would write it out empty instead, losing them.
std::set<std::string> recent_uris() {
  // Each item of the list carries a reference of its own, dropped here one by one before the list
  // itself is freed. The URIs are copied into the set, so they outlive both.
  std::set<std::string> out;
  GList* items = gtk_recent_manager_get_items(gtk_recent_manager_get_default());
  for (GList* it = items; it; it = it->next) {
    auto* info = static_cast<GtkRecentInfo*>(it->data);
    if (const char* uri = gtk_recent_info_get_uri(info)) out.insert(uri);
    gtk_recent_info_unref(info);
  }
  g_list_free(items);
  return out;
}

// The state of one forgetting timer: the URIs still to be taken out and the time at which it gives
// up. forget_picked allocates it; once the timer is added, drop_forget deletes it.
struct Forget {
  std::vector<std::string> uris;
  gint64 until = 0;  // monotonic microseconds
};

// A URI that is not in the recent list yet stays queued for the next tick; one that is there is
// removed from both. The timer ends once the queue is empty or the deadline has passed, so an
// entry that never appears cannot keep it running.
gboolean forget_step(gpointer data) {
  auto* f = static_cast<Forget*>(data);
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  std::erase_if(f->uris, [&](const std::string& uri) {
    if (!gtk_recent_manager_has_item(recent, uri.c_str())) return false;
    (void)gtk_recent_manager_remove_item(recent, uri.c_str(), nullptr);
    return true;
  });
  return !f->uris.empty() && g_get_monotonic_time() < f->until ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// GLib calls this when the timer's source is destroyed, which is why forget_step only returns
// G_SOURCE_REMOVE and must not delete its data.
void drop_forget(gpointer data) { delete static_cast<Forget*>(data); }

// Watches for the picker's entries of `uris` (those the list did not hold before) for a few
// seconds, often enough to take each out before the list is written.
void forget_picked(GtkFileChooser* chooser, const std::set<std::string>& before) {
  // Five seconds at one step every 10 ms makes about 500 steps at most.
  auto* f = new Forget{{}, g_get_monotonic_time() + 5 * G_USEC_PER_SEC};
  GSList* uris = gtk_file_chooser_get_uris(chooser);
  for (GSList* it = uris; it; it = it->next) {
    std::string uri = static_cast<const char*>(it->data);
    g_free(it->data);
    // With a.txt in the list before and a.txt and b.txt picked, only b.txt is queued: the entry
    // for a.txt is the user's own and must stay.
    if (!before.contains(uri)) f->uris.push_back(std::move(uri));
  }
  g_slist_free(uris);
  if (f->uris.empty()) {
    delete f;
    return;
  }
  (void)forget_step(f);
  // The high priority puts the steps ahead of the main loop's default work. If the direct call
  // above already emptied the queue, the first tick ends the timer, and that frees f.
  g_timeout_add_full(G_PRIORITY_HIGH, 10, forget_step, f, drop_forget);
}

// What one open picker needs to answer its call. It travels as a raw pointer and is deleted by
// whichever ends the picker, on_response or the closer given to picker_opened. Only one of them
// may run, since each also drops the dialog's reference and calls done.
struct Pending {
  GtkApp* app = nullptr;
  bool multiple = false;
  std::function<void(Result<nlohmann::json>)> done;
  std::set<std::string> recent_before;  // the list of recently used files when the picker opened
};

// Ends a picker the user has answered. Accepting gives the chosen paths; any other response leaves
// the answer null, which the page gets as a normal result and not as an error.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  p->app->picker_closed(native);
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The chooser is asked for its selection here and again below, so both must come before the
    // dialog's reference is dropped.
    forget_picked(GTK_FILE_CHOOSER(native), p->recent_before);
    nlohmann::json list = nlohmann::json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* it = files; it; it = it->next) {
      list.push_back(platform::to_utf8_lossy(static_cast<const char*>(it->data)));
      g_free(it->data);
    }
    g_slist_free(files);
    // With multiple set the page gets an array even for one file, as in ["/a/b.txt"]; without it,
    // the bare string "/a/b.txt". An empty selection is null in both cases.
    if (p->multiple)
      answer = list.empty() ? nlohmann::json(nullptr) : list;
    else if (!list.empty())
      answer = list.front();
  }
  g_object_unref(native);
  p->done(std::move(answer));
}

}  // namespace

// Shows the picker and returns without waiting; done gets the answer later from the main loop.
// Only invalid options are answered before this returns, and then no dialog is created.
void run_open_dialog(WindowHost& host, const nlohmann::json& options,
                     std::function<void(Result<nlohmann::json>)> done) {
  auto o = read_options(options);
  if (!o) {
    done(fail(o.error()));
    return;
  }
  const GtkFileChooserAction action =
      o->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o->title ? o->title->c_str() : nullptr, host.window,
                                                             action, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, o->multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // A folder is opened, and an existing file is selected in its folder. For a path that does not
  // exist the parent is tried, so "/home/u/new.txt" opens "/home/u" if that is a folder. Otherwise
  // the picker starts where GTK chooses.
  if (o->default_path && !o->default_path->empty()) {
    const std::string& path = *o->default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    } else {
      char* parent = g_path_get_dirname(path.c_str());
      if (g_file_test(parent, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, parent);
      g_free(parent);
    }
  }
  // Filters go by file name patterns, so they are left out when a folder is to be picked.
  if (!o->directory) {
    for (const auto& [name, extensions] : o->filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  // The recent list is read before the dialog is shown; read later, it could already hold the
  // picker's own entries, which would then pass for the user's.
  auto* pending = new Pending{host.app, o->multiple, std::move(done), recent_uris()};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Closed unanswered when its window closes: hidden, it sends no response of its own.
  host.app->picker_opened(GTK_NATIVE_DIALOG(dialog), [dialog, pending] {
    // The handler goes first, so that no response can reach on_response with the Pending that is
    // deleted here.
    g_signal_handlers_disconnect_by_data(dialog, pending);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    std::unique_ptr<Pending> p(pending);
    g_object_unref(dialog);
    p->done(nlohmann::json(nullptr));
  });
}

}  // namespace dh::shell::gtk
