/*
 * Carries a pick from a calling thread to the GTK thread and its answer back. gtkPick queues
 * openDialog as an idle source and sleeps on a Pending; openDialog builds the chooser, and
 * onResponse stores the path and wakes the caller. The Pending is held through shared_ptr by both
 * sides, so either may let go first. UseGtkPicker must run before picks can arrive here, and
 * StopGtkPicker ends the ones in progress.
 */
#include "platform/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/strings.h"
#include "platform/dialogs.h"

namespace tarnwell::platform {

namespace {

// One pick in flight. mu guards answered and answer; req is filled before the Pending is queued
// and only read after that.
struct Pending {
  PickRequest req;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  Result<std::string> answer = std::string();

  void finish(Result<std::string> r) {
    std::lock_guard lock(mu);
    // The first answer stands; a later one is dropped, so a caller never sees its answer change.
    if (answered) return;
    answer = std::move(r);
    answered = true;
    cv.notify_all();
  }
};

// Shared between the GTK thread and the callers; `stopping` is read by both.
std::mutex stateMu;
bool stopping = false;
std::function<GtkWindow*()> parentOf;
std::set<GtkWidget*> openDialogs;  // GTK thread only

// The dialogs' patterns come from Windows, where matching ignores case and "*.*" means every file.
std::string gtkPattern(const std::string& p) {
  // Taken literally, "*.*" would hide names without a dot, such as "LEIAME".
  if (p == "*.*") return "*";
  std::string out;
  // Each ASCII letter becomes a set of both cases: "*.Fdb" turns into "*.[fF][dD][bB]". Other
  // bytes pass through, so accented letters still match by case.
  for (char c : p) {
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += c;
      out += static_cast<char>(c - 'a' + 'A');
      out += ']';
    } else if (c >= 'A' && c <= 'Z') {
      out += '[';
      out += static_cast<char>(c - 'A' + 'a');
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Runs for every way the dialog ends. Anything but accept, closing the window included, leaves
// path empty, which the caller reads as cancelled.
void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // GTK hands over a newly allocated string, so it is copied and then freed.
      path = f;
      g_free(f);
    }
  }
  (*holder)->finish(path);
  // Out of the set before it is destroyed, so StopGtkPicker never meets a dead widget there.
  openDialogs.erase(GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GLib calls this when the "response" handler's closure goes away, which the dialog's destruction
// brings about; this drops the dialog's share of the Pending.
void freeHolder(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Pending>*>(data);
}

gboolean openDialog(gpointer data) {
  // Owns the share passed by g_idle_add, so an early return frees it; once the signal is connected
  // the closure owns it instead.
  std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
  auto& p = **holder;
  std::function<GtkWindow*()> parentFn;
  {
    std::lock_guard lock(stateMu);
    if (stopping) {
      p.finish(std::string());
      return G_SOURCE_REMOVE;
    }
    // Copied so that parentFn, which is the shell's code, runs without stateMu held.
    parentFn = parentOf;
  }
  const PickRequest& req = p.req;
  GtkWindow* parent = parentFn ? parentFn() : nullptr;
  GtkFileChooserAction action =
      req.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(req.title.c_str(), parent, action, "_Cancelar", GTK_RESPONSE_CANCEL,
                                  req.folder ? "_Selecionar" : "_Abrir", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!req.message.empty()) {
    GtkWidget* label = gtk_label_new(req.message.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_show(label);
    gtk_file_chooser_set_extra_widget(chooser, label);
  }
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pat : Split(f.pattern, ";")) {
      // Blank pieces are skipped, so "*.fdb; ;*.gdb" adds two patterns.
      if (!TrimSpace(pat).empty()) gtk_file_filter_add_pattern(filter, gtkPattern(TrimSpace(pat)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // the first one added is selected
  }
  if (!req.startDir.empty()) {
    // A pre-filled name counts only with a start folder and when picking a file; otherwise the
    // folder alone is set.
    if (!req.fileName.empty() && !req.folder) {
      gtk_file_chooser_set_filename(chooser, (req.startDir + "/" + req.fileName).c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, req.startDir.c_str());
    }
  }
  // release() gives the holder to the closure: onResponse reads it and freeHolder deletes it.
  g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), holder.release(), freeHolder,
                        GConnectFlags(0));
  openDialogs.insert(dialog);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  // Removes the idle source; otherwise the loop would open a dialog again on each idle pass.
  return G_SOURCE_REMOVE;
}

Result<std::string> gtkPick(const PickRequest& req) {
  {
    std::lock_guard lock(stateMu);
    if (stopping) return std::string();
  }
  // The window thread must never wait on itself.
  if (g_main_context_is_owner(g_main_context_default())) {
    return Fail(Error("picker called on the window thread"));
  }
  auto p = std::make_shared<Pending>();
  p->req = req;
  // An idle source always runs on the thread that iterates the loop; g_main_context_invoke would run the
  // dialog right here whenever the loop happens not to hold the context.
  g_idle_add(openDialog, new std::shared_ptr<Pending>(p));
  std::unique_lock lock(p->mu);
  // Quitting may end the window loop before the dialog ever opens: look at the flag now and then.
  while (!p->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return p->answered; })) {
    std::lock_guard s(stateMu);
    if (stopping) return std::string();
  }
  return p->answer;
}

}  // namespace

void UseGtkPicker(std::function<GtkWindow*()> parent) {
  {
    std::lock_guard lock(stateMu);
    // Cleared before the picker is installed: a pick that found it still set from an earlier stop
    // would come back as cancelled.
    stopping = false;
    parentOf = std::move(parent);
  }
  SetPicker(gtkPick);
}

void StopGtkPicker() {
  {
    std::lock_guard lock(stateMu);
    stopping = true;
    parentOf = nullptr;
  }
  SetPicker(nullptr);
  // Iterates over a copy because each response runs onResponse at once, which erases from
  // openDialogs.
  auto open = openDialogs;
  for (GtkWidget* d : open) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
}

}  // namespace tarnwell::platform
