/*
 * Runs the program's GTK window around one WebKit view and carries messages between the page and
 * native code. A message posted by the page is checked for the page's address and read with the
 * bridge token, then goes to the dispatcher, to the updater's own threads or to a plugin handled
 * here on the event loop. Answers and events are pushed into the outbound queue, which hands back
 * batches, and each batch becomes one script run in the page. The callbacks share one Shell
 * through their data pointer, and run_window sets all this up before it loads the page.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/threads.h"
#include "shell/appearance.h"
#include "shell/grants.h"
#include "shell/protocol.h"

namespace vr::shell {

using messages::Json;

namespace {

// State behind the callbacks below, made once by run_window. GTK, WebKit and the batch function
// keep it as a raw pointer, so it is not freed; the dispatcher is borrowed and has to outlive the
// event loop.
struct Shell {
  ApplicationContext ctx;
  lib::Dispatcher* dispatcher = nullptr;
  ShellPlugins plugins;
  std::shared_ptr<Outbound> out;
  ShellOptions options;
  std::string token;
  std::string policy;  // the page policy, hashes included, per page key
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  uint64_t next_listener = 1;
  int exit_code = 0;
  bool closing = false;  // closed while captures were unfinished: stopping them
};

// The slash ends the host part: without it, is_app_uri would also accept an address whose host
// merely starts with the app's, such as the origin followed by .example/.
std::string app_prefix() { return std::string(kAppOrigin) + "/"; }

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string u = uri;
  return u.rfind(app_prefix(), 0) == 0;
}

void log_line(const std::string& text) { std::fprintf(stderr, "[shell] %s\n", text.c_str()); }

// ---------------------------------------------------------------------------------
// Assets.

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // ENCODED_PATH leaves percent escapes in the path as they are, so resolve_request gets them
  // undecoded. An address that does not parse gives a null host and the same error as a foreign
  // host.
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  if (host == nullptr || std::string(host) != "localhost") {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto asset = resolve_request(*shell->ctx.assets, g_uri_get_path(parsed));
  if (!asset) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const gsize size = asset->bytes.size();
  // g_bytes_new copies the asset, so the stream does not depend on the local `asset`, which is
  // gone once this returns. The unrefs below drop only this function's references; the next object
  // in the chain holds its own.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The content-type setter is ignored once headers are set: both go in the map.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  if (asset->is_page) {
    const std::string policy = policy_with_hashes(shell->ctx.config.csp, shell->ctx.assets->page_hashes(asset->key));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  // The response takes over `headers`, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---------------------------------------------------------------------------------
// Plugins.

using PluginAnswer = Result<std::string>;

// An absent key gives a default Json, so one type test in the caller refuses a missing value and a
// wrong one alike.
Json arg(const Json& args, std::string_view key) {
  const Json* v = args.find(key);
  return v ? *v : Json();
}

// Device pixels per logical pixel. GTK measures in logical pixels while the page is answered in
// physical ones, so answers multiply by this and physical input is divided by it.
double scale_of(Shell& s) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(s.window))); }

std::string position_json(double x, double y) {
  std::string out;
  messages::JsonWriter w(out);
  w.begin_object().key("x").f64(x).key("y").f64(y).end_object();
  return out;
}

std::string size_json(double width, double height) {
  std::string out;
  messages::JsonWriter w(out);
  w.begin_object().key("width").f64(width).key("height").f64(height).end_object();
  return out;
}

// Answers in physical pixels: a monitor of 1920 by 1080 logical pixels at scale 2 gives 3840 by
// 2160. A missing monitor or model name becomes JSON null instead of an error. raw() puts in the
// nested objects, which are already JSON text.
std::string monitor_json(GdkMonitor* m) {
  if (m == nullptr) return "null";
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const double scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  std::string out;
  messages::JsonWriter w(out);
  w.begin_object().key("name");
  if (model) {
    w.string(model);
  } else {
    w.null();
  }
  w.key("size").raw(size_json(geo.width * scale, geo.height * scale));
  w.key("position").raw(position_json(geo.x * scale, geo.y * scale));
  w.key("workArea").begin_object();
  w.key("position").raw(position_json(work.x * scale, work.y * scale));
  w.key("size").raw(size_json(work.width * scale, work.height * scale));
  w.end_object();
  w.key("scaleFactor").f64(scale).end_object();
  return out;
}

// Width and height in logical pixels from {"width","height"}, {"Logical":{..}} or
// {"Physical":{..}}.
bool read_size(Shell& s, const Json& value, double& width, double& height) {
  // A bare {"width","height"} is read as logical. {"Physical":{"width":800,"height":600}} at scale
  // 2 gives 400 by 300; when both wrappers are present, Logical wins.
  const Json* inner = &value;
  double divide = 1.0;
  if (const Json* l = value.find("Logical")) {
    inner = l;
  } else if (const Json* p = value.find("Physical")) {
    inner = p;
    divide = scale_of(s);
  }
  const Json* w = inner->find("width");
  const Json* h = inner->find("height");
  if (w == nullptr || h == nullptr || !w->is_number() || !h->is_number()) return false;
  width = w->as_f64() / divide;
  height = h->as_f64() / divide;
  // The outputs are already written here, so a caller must not use them after false. The limits
  // keep the rounded values above zero and within int, and a NaN fails them as well.
  return width >= 1 && height >= 1 && width < 100000 && height < 100000;
}

// Works like read_size, but lets negative values through, since a window may lie left of or above
// the origin. The limit of a million either way keeps the later rounding within int.
bool read_position(Shell& s, const Json& value, double& x, double& y) {
  const Json* inner = &value;
  double divide = 1.0;
  if (const Json* l = value.find("Logical")) {
    inner = l;
  } else if (const Json* p = value.find("Physical")) {
    inner = p;
    divide = scale_of(s);
  }
  const Json* jx = inner->find("x");
  const Json* jy = inner->find("y");
  if (jx == nullptr || jy == nullptr || !jx->is_number() || !jy->is_number()) return false;
  x = jx->as_f64() / divide;
  y = jy->as_f64() / divide;
  return std::fabs(x) < 1e6 && std::fabs(y) < 1e6;
}

// The fixed window's size: min = max geometry hints, then a resize (a window that
// is merely not resizable never shrinks around its web view).
void fix_size(GtkWindow* window, int width, int height) {
  // The hints are set before the resize, because GTK holds a resize within the hints in force;
  // with an earlier fixed size still set, the window would stay at that size.
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window, width, height);
}

// Success returns JSON text, with null for commands that have no value to give. It calls GTK
// directly, so it must run on the event loop's thread, as on_script_message does.
PluginAnswer window_command(Shell& s, std::string_view cmd, const Json& args, const std::string& not_found) {
  GtkWindow* win = s.window;
  const double scale = scale_of(s);
  if (cmd == "set_size") {
    double w = 0, h = 0;
    if (!read_size(s, arg(args, "value"), w, h)) return err("invalid args `value` for command `set_size`");
    // fix_size pins the window at the new size, so after this command the user cannot resize it
    // even if the configuration allowed that.
    fix_size(win, static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
    return std::string("null");
  }
  if (cmd == "set_position") {
    double x = 0, y = 0;
    if (!read_position(s, arg(args, "value"), x, y)) return err("invalid args `value` for command `set_position`");
    gtk_window_move(win, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return std::string("null");
  }
  // The outer and inner names share one answer. GTK's logical position is scaled, so 100, 50 at
  // scale 2 is answered as 200, 100.
  if (cmd == "outer_position" || cmd == "inner_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (cmd == "outer_size" || cmd == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return size_json(w * scale, h * scale);
  }
  if (cmd == "scale_factor") {
    std::string out;
    messages::append_f64(out, scale);
    return out;
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  if (cmd == "current_monitor") {
    // There is no GdkWindow before the widget is realized; the answer is then null.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    return monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr);
  }
  if (cmd == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (cmd == "available_monitors") {
    std::string out = "[";
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      if (i) out += ",";
      out += monitor_json(gdk_display_get_monitor(display, i));
    }
    return out + "]";
  }
  if (cmd == "title") {
    std::string out;
    messages::append_json_string(out, gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    return out;
  }
  // Takes only a real boolean: a missing value or a number such as 1 leaves `v` alone and the
  // command is refused.
  auto flag = [&](bool& v) {
    const Json j = arg(args, "value");
    if (!j.is_bool()) return false;
    v = j.as_bool();
    return true;
  };
  bool v = false;
  if (cmd == "set_always_on_top") {
    if (!flag(v)) return err("invalid args `value` for command `set_always_on_top`");
    gtk_window_set_keep_above(win, v);
    return std::string("null");
  }
  if (cmd == "set_decorations") {
    if (!flag(v)) return err("invalid args `value` for command `set_decorations`");
    gtk_window_set_decorated(win, v);
    return std::string("null");
  }
  if (cmd == "set_shadow") {
    if (!flag(v)) return err("invalid args `value` for command `set_shadow`");
    return std::string("null");  // the window manager draws the shadow
  }
  if (cmd == "set_visible_on_all_workspaces") {
    if (!flag(v)) return err("invalid args `value` for command `set_visible_on_all_workspaces`");
    if (v) {
      gtk_window_stick(win);
    } else {
      gtk_window_unstick(win);
    }
    return std::string("null");
  }
  if (cmd == "set_focus") {
    gtk_window_present(win);
    return std::string("null");
  }
  if (cmd == "minimize") {
    gtk_window_iconify(win);
    return std::string("null");
  }
  if (cmd == "unminimize") {
    gtk_window_deiconify(win);
    return std::string("null");
  }
  return err(not_found);
}

// Runs one plugin command; a command of no built plugin answers `not_found`.
// restart and exit end the process and return nothing.
std::optional<PluginAnswer> plugin_command(Shell& s, std::string_view plugin, std::string_view cmd, const Json& args,
                                           const std::string& not_found) {
  if (plugin == "event") {
    // Ids start at 1 and are not recorded here, so unlisten has nothing to release.
    if (cmd == "listen") return std::to_string(s.next_listener++);
    if (cmd == "unlisten") return std::string("null");
    if (cmd == "emit" || cmd == "emit_to") {
      const Json name = arg(args, "event");
      if (!name.is_string()) return PluginAnswer(err("invalid args `event` for command `" + std::string(cmd) + "`"));
      // The event goes back to the page through the same queue as the answers, for emit and
      // emit_to alike.
      s.out->push(event_message(name.as_string(), messages::to_json(arg(args, "payload"))));
      return std::string("null");
    }
    return PluginAnswer(err(not_found));
  }
  if (plugin == "window") return window_command(s, cmd, args, not_found);
  if (plugin == "store") return s.plugins.store->call(cmd, args, not_found);
  if (plugin == "process") {
    if (cmd == "restart") {
      // A failed restart leaves the program running, so the page gets the error; nullopt tells
      // on_script_message that there is nothing left to answer.
      auto r = restart_app(*s.plugins.process);
      if (!r.ok()) return PluginAnswer(err(r.error()));
      return std::nullopt;
    }
    if (cmd == "exit") {
      const Json code = arg(args, "code");
      s.plugins.process->exit_now(code.is_i64() ? static_cast<int>(code.as_i64())
                                                : code.is_u64() ? static_cast<int>(code.as_u64()) : 0);
      return std::nullopt;
    }
    return PluginAnswer(err(not_found));
  }
  // check_open_url comes before the opener, the same rule that on_decide_policy applies to clicked
  // links. Another command of this plugin falls through to `not_found`.
  if (plugin == "opener" && cmd == "open_url") {
    const Json url = arg(args, "url");
    if (!url.is_string()) return PluginAnswer(err("invalid args `url` for command `open_url`"));
    if (auto ok = check_open_url(url.as_string()); !ok) return PluginAnswer(err(ok.error()));
    if (auto ok = s.plugins.opener->open(url.as_string()); !ok) return PluginAnswer(err(ok.error()));
    return std::string("null");
  }
  return PluginAnswer(err(not_found));
}

// ---------------------------------------------------------------------------------
// The bridge.

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The tests go from the page's address to the type of the value and then to the message itself.
  // A message that fails one of the first two is only logged, because no id has been read yet to
  // answer to.
  auto* s = static_cast<Shell*>(data);
  const char* uri = webkit_web_view_get_uri(s->view);
  if (!is_app_uri(uri)) {
    log_line(std::string("dropped a message from a page that is not the app's: ") + (uri ? uri : "(none)"));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log_line("dropped a message that is not text");
    return;
  }
  char* text = jsc_value_to_string(value);
  PageMessage m = read_page_message(text, s->token);
  g_free(text);
  // kDrop gets no answer, while kRefuse comes with an id, so the page's call is rejected instead
  // of left waiting.
  switch (m.kind) {
    case PageMessage::Kind::kDrop:
      log_line("dropped a message: " + m.error);
      return;
    case PageMessage::Kind::kRefuse:
      s->out->push(answer_error(m.id, m.error));
      return;
    case PageMessage::Kind::kCall:
      break;
  }
  auto responder = std::make_shared<WindowResponder>(s->out, m.id);
  const CommandName name = split_command_name(m.cmd);
  if (!name.is_plugin) {
    const std::string cmd = m.cmd;
    if (!s->dispatcher->dispatch(lib::Call{m.cmd, std::move(m.args), responder, window_channel_opener(s->out), nullptr})) {
      responder->reject(not_found_text(cmd));
    }
    return;
  }
  // Plugin commands need a grant for this window. The test comes before the plugin is looked up,
  // so a command without a grant never reaches the updater or plugin_command.
  if (auto ok = check_grant(m.cmd, Caller{s->ctx.config.window.label, true}); !ok) {
    responder->reject(ok.error());
    return;
  }
  if (name.plugin == "updater") {
    // Runs on a thread of the plugin's; answers through the outbound queue.
    if (!s->plugins.updater || !s->plugins.updater->call(name.command, m.args, responder, window_channel_opener(s->out))) {
      responder->reject(not_found_text(m.cmd));
    }
    return;
  }
  auto answer = plugin_command(*s, name.plugin, name.command, m.args, not_found_text(m.cmd));
  if (!answer) return;  // the process is ending
  if (answer->ok()) {
    responder->resolve(std::move(answer->value()));
  } else {
    responder->reject(answer->error());
  }
}

// Has to run on the event loop's thread, since it calls WebKit. A whole batch is one script; no
// callback is passed, so a script error in the page is not reported here.
void deliver_batch(Shell* s, std::vector<std::string> batch) {
  if (s->view == nullptr) return;
  const std::string script = deliver_script(batch.data(), batch.size());
  webkit_web_view_evaluate_javascript(s->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------
// Navigation.

bool opener_link(const char* uri) { return uri != nullptr && check_open_url(uri).ok(); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Both tests are needed: a script can start a link navigation without the user, and a user
  // gesture can lead to other kinds of navigation. Only a link the user clicked may reach the
  // system's opener.
  const bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                          webkit_navigation_action_is_user_gesture(action);
  const std::string u = uri ? uri : "";
  // Only a navigation in an existing frame may load the app's pages; a request for a new window is
  // ignored even for an app address. A clicked web link that asks for a new window therefore
  // reaches the opener below. The two about: addresses are what empty and inline frames load.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || u == kAppOrigin || u == "about:blank" || u == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window: a link the user clicked goes to the
  // system's URL opener when its scope allows it; the rest is refused.
  webkit_policy_decision_ignore(decision);
  if (link_click && opener_link(uri)) {
    if (auto ok = s->plugins.opener->open(u); !ok) log_line("could not open " + u + ": " + ok.error());
  } else {
    log_line("refused navigation to " + u);
  }
  // TRUE says that the decision has been made here; FALSE would leave it to WebKit's default.
  return TRUE;
}

// The only actions a menu may offer: those that edit or select text in a field.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return true;
    // Items for links, media and custom actions land here, and so would an action that a later
    // WebKit adds, until it is named above.
    default:
      return false;
  }
}

// A desktop program's window, not a browser: no menu with Back, Reload and the like
// (a reload would drop the page's state while recordings run on). A text field keeps
// its editing menu, without anything else the web view adds to it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // TRUE suppresses the menu and FALSE shows what is left of it.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  // Removal changes the menu's own list, so the loop walks a copy. Separators stay for now, since
  // which ones are needed depends on the items that survive.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // Separators left at the ends or side by side would show as stray lines.
  bool last_was_separator = true;
  GList* left = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = left; i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    // Starting from true drops a separator at the top. From [sep, Cut, sep, sep, Paste, sep] this
    // loop leaves [Cut, sep, Paste, sep], and the loop after it takes the last one off.
    if (separator && last_was_separator) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    last_was_separator = separator;
  }
  g_list_free(left);
  while (WebKitContextMenuItem* last = webkit_context_menu_last(menu)) {
    if (!webkit_context_menu_item_is_separator(last)) break;
    webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Returning null tells WebKit that no view was made, so the program keeps to its one view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  log_line("refused a new web view");
  return nullptr;
}

// The commit is the point where the new document replaces the old one; at the earlier load events
// the old page is still in place, so the queue is not told sooner.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->out->new_document();
}

// Hands out the window's own view in place of a new one, so an automation session drives the
// program's real window.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, 2, 4, 10);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// gtk_main_quit has to run on the loop's thread, so the stopping thread queues this function
// instead of calling GTK itself. G_SOURCE_REMOVE makes it run once.
gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The window's close (the window manager's close button). With captures unfinished the
// window goes away at once, the captures are stopped and their files finalized on a
// thread of their own, and only then does the event loop end; the loop keeps running
// meanwhile, so what the native side still sends is handled as before.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // A second close while the captures are being stopped must neither start another stop nor
  // destroy the window.
  if (s->closing) return TRUE;
  // The first two tests keep an unset function from being called; with either one unset, the
  // window closes as if there were nothing to finish.
  if (!s->plugins.captures_unfinished || !s->plugins.stop_captures || !s->plugins.captures_unfinished()) {
    return FALSE;  // the window is destroyed, which ends the loop
  }
  s->closing = true;
  gtk_widget_hide(widget);
  log_line("window closed during a recording: stopping the captures before the program ends");
  // The thread gets its own copy of the stop function and does not touch the Shell. The quit is
  // queued only once stop() has returned.
  auto stopped = default_spawner().spawn("window-close-stop", [stop = s->plugins.stop_captures] {
    stop();
    g_idle_add(quit_loop, nullptr);
  });
  if (!stopped) {
    log_line("cannot start the thread that stops the captures: " + stopped.error());
    // With no thread to do it, the stop runs right here. The loop stands still until it is done,
    // but the window has already been hidden and the captures are still stopped before the loop
    // ends.
    s->plugins.stop_captures();
    gtk_main_quit();
  } else {
    stopped->detach();
  }
  // FALSE here would destroy the window, whose destroy signal quits the loop without waiting for
  // the captures.
  return TRUE;
}

// Takes ownership of the heap function that the scheduler in run_window made, runs it once and
// frees it.
gboolean run_scheduled(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

}  // namespace

// Builds in the order of need: the token and web context, the scripts, the view, the window, the
// queue, and the page last. It blocks until something calls gtk_main_quit. The dispatcher is kept
// by address, so the caller must keep it alive meanwhile.
int run_window(ApplicationContext context, lib::Dispatcher& dispatcher, ShellPlugins plugins,
               std::shared_ptr<Outbound> outbound, ShellOptions options) {
  gtk_init(nullptr, nullptr);
  auto* s = new Shell();  // lives until the process ends
  s->ctx = std::move(context);
  s->dispatcher = &dispatcher;
  s->plugins = std::move(plugins);
  s->out = std::move(outbound);
  s->options = std::move(options);
  s->token = new_bridge_token();
  const WindowConfig& wc = s->ctx.config.window;

  // Web context: a persistent data folder (local storage survives restarts) and the
  // app:// scheme, secure and CORS-enabled.
  const std::string data_dir = s->options.web_data_dir.string();
  const std::string cache_dir = (s->options.web_data_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  s->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(s->web_context, kAppScheme, serve_app_request, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (s->options.automation) {
    webkit_web_context_set_automation_allowed(s->web_context, TRUE);
    g_signal_connect(s->web_context, "automation-started", G_CALLBACK(on_automation_started), s);
  }

  // The bridge: one script in the top frame only, posting to one handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The part after :: must be the name registered on the next line, or no message arrives.
  // Connecting first means that none can come in between the two steps.
  g_signal_connect(content, "script-message-received::vlIpc", G_CALLBACK(on_script_message), s);
  webkit_user_content_manager_register_script_message_handler(content, kScriptHandlerName);
  // The page's half of the bridge gets the same token that on_script_message hands to
  // read_page_message, so the token has to exist before this script is built.
  const std::string script = injected_script(s->token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The stored theme is on the page from its first paint (the page reads the setting
  // only after it has started).
  if (const std::string theme = theme_script(s->options.theme); !theme.empty()) {
    WebKitUserScript* theme_user_script =
        webkit_user_script_new(theme.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, theme_user_script);
    webkit_user_script_unref(theme_user_script);
  }

  // The context, the content manager and the automation flag can be set only at construction, so
  // they are passed here and not by later setters.
  s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->web_context,
                                         "user-content-manager", content, "is-controlled-by-automation",
                                         s->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(s->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a small window of flat shapes and text: painted on the CPU and handed
  // over as damaged rectangles, a frame of the meters costs a fraction of what GL
  // compositing does where GL is a software renderer (no GPU, a virtual machine, a
  // remote desktop), where it also holds over 100 MB more.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(s->view, "create", G_CALLBACK(on_create), s);
  g_signal_connect(s->view, "load-changed", G_CALLBACK(on_load_changed), s);
  g_signal_connect(s->view, "context-menu", G_CALLBACK(on_context_menu), s);
  GdkRGBA clear = {0, 0, 0, 0};
  // Transparency takes three things together: a clear page background here, and below an RGBA
  // visual and a window whose background GTK does not paint.
  if (wc.transparent) webkit_web_view_set_background_color(s->view, &clear);

  // The window `main`.
  s->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(s->window, wc.title.c_str());
  gtk_window_set_default_size(s->window, wc.width, wc.height);
  if (!wc.resizable) fix_size(s->window, wc.width, wc.height);
  if (wc.center) gtk_window_set_position(s->window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(s->window, wc.decorations);
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(s->window));
    // The visual has to be set before the window is realized. A screen without an RGBA visual
    // gives null, and the window then keeps its default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(s->window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(s->window), TRUE);
  }
  // The pixbuf does not copy its pixels: 32 rows of 128 bytes, 4096 in all, are read from the icon
  // data that the context refers to. That data has to stay in memory as long as the icon is in
  // use.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s->ctx.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                             nullptr, nullptr);
  gtk_window_set_icon(s->window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  g_signal_connect(s->window, "delete-event", G_CALLBACK(on_delete), s);
  // When on_delete returns FALSE, GTK destroys the window, and this handler then ends gtk_main.
  g_signal_connect(s->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The first function puts work on the event loop from whichever thread calls it: GLib lets other
  // threads add a source, and run_scheduled then runs on the loop. The second hands a batch to the
  // view.
  s->out->attach(
      [](std::function<void()> fn, std::chrono::milliseconds delay) {
        auto* call = new std::function<void()>(std::move(fn));
        // Default priority, not the lower one that idle sources usually get, so answers do not
        // wait behind redrawing.
        if (delay.count() == 0) {
          g_idle_add_full(G_PRIORITY_DEFAULT, run_scheduled, call, nullptr);
        } else {
          g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_scheduled, call, nullptr);
        }
      },
      [s](std::vector<std::string> batch) { deliver_batch(s, std::move(batch)); });

  // Loaded last, so that the scheme, the scripts, the signal handlers and the queue are in place
  // before the page can ask for anything.
  webkit_web_view_load_uri(s->view, (app_prefix() + wc.url).c_str());
  gtk_widget_show_all(GTK_WIDGET(s->window));
  gtk_main();
  return s->exit_code;
}

}  // namespace vr::shell
