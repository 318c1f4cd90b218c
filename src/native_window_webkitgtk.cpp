#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "native_window.hpp"

namespace kestrune {
namespace {

constexpr guint kStopCheckMilliseconds = 250;

struct WindowState {
  const NativeWindowOptions& options;
  GtkWidget* window = nullptr;
  GtkWidget* question = nullptr;  // the close question while it is shown
  bool closing = false;           // set once closing needs no more questions
};

template <typename Function>
GCallback callback(Function* function) {
  return reinterpret_cast<GCallback>(function);
}

std::string display_problem() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool no_x11 = x11 == nullptr || *x11 == '\0';
  const bool no_wayland = wayland == nullptr || *wayland == '\0';
  if (no_x11 && no_wayland) return "no display to open (DISPLAY and WAYLAND_DISPLAY are not set)";
  return std::string("cannot open the display ") + (no_x11 ? wayland : x11);
}

// Asks before the window closes; returns whether the user agreed.
bool user_confirms_close(WindowState& state) {
  GtkWidget* question = gtk_message_dialog_new(
      GTK_WINDOW(state.window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", CLOSE_QUESTION);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", CLOSE_DETAIL);
  gtk_dialog_add_buttons(GTK_DIALOG(question), CLOSE_CANCEL, GTK_RESPONSE_CANCEL, CLOSE_CONFIRM,
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(question), state.options.title.c_str());
  state.question = question;
  const gint response = gtk_dialog_run(GTK_DIALOG(question));
  state.question = nullptr;
  gtk_widget_destroy(question);
  return response == GTK_RESPONSE_ACCEPT || state.closing;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (state.closing || user_confirms_close(state)) {
    state.closing = true;
    return FALSE;  // the window is destroyed, which ends the loop
  }
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

gboolean check_stop(gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (state.closing || !state.options.should_close || !state.options.should_close()) return TRUE;
  state.closing = true;
  if (state.question != nullptr)
    gtk_dialog_response(GTK_DIALOG(state.question), GTK_RESPONSE_ACCEPT);
  else
    gtk_widget_destroy(state.window);
  return FALSE;
}

}  // namespace

void show_native_window(const NativeWindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) throw NativeWindowUnavailable(display_problem());
  g_set_application_name(options.title.c_str());

  WindowState state{options};
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry minimum{};
  minimum.min_width = options.min_width;
  minimum.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);

  // WebKit lets the user select page text unless the page itself forbids it.
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(state.window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());

  g_signal_connect(state.window, "delete-event", callback(on_delete), &state);
  g_signal_connect(state.window, "destroy", callback(on_destroy), nullptr);
  const guint stop_check = g_timeout_add(kStopCheckMilliseconds, check_stop, &state);

  gtk_widget_show_all(state.window);
  gtk_main();
  // Still pending when the user closed the window; it must not outlive state.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, stop_check))
    g_source_destroy(source);
}

}  // namespace kestrune
