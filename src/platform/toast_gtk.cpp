/*
 * Sends toasts through libnotify once installed as the sink, and logs them with the reason when
 * the library cannot start or a notification is not shown.
 */
#include "platform/toast_gtk.h"

#include <libnotify/notify.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/logkv.h"
#include "platform/toast.h"

namespace tarnwell::platform {

namespace {

std::mutex mu;  // libnotify keeps process-wide state; one toast at a time

void logFallback(const std::string& title, const std::string& message, const std::string& why) {
  logkv::Info("toast", {{"title", title}, {"message", message}, {"delivery", why}});
}

// Some servers read the body as markup: a "<" or "&" in a message must stay text.
std::string bodyFor(const std::string& message) {
  bool markup = false;
  if (GList* caps = notify_get_server_caps()) {
    for (GList* c = caps; c; c = c->next) {
      // Escaping hangs on this capability: a server without it would show the entities literally,
      // while one with it needs "a < b" sent as "a &lt; b".
      if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    }
    g_list_free_full(caps, g_free);
  }
  if (!markup) return message;
  gchar* esc = g_markup_escape_text(message.c_str(), static_cast<gssize>(message.size()));
  std::string out = esc;
  g_free(esc);
  return out;
}

void sendToast(const std::string& title, const std::string& message) {
  std::lock_guard lock(mu);
  // Initialised on the first toast rather than at install; after a failure the next toast tries
  // again.
  if (!notify_is_initted() && !notify_init(title.c_str())) {
    logFallback(title, message, "notifications unavailable");
    return;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), bodyFor(message).c_str(), nullptr);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("tarnwell"));
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    logFallback(title, message, err ? err->message : "notification service did not answer");
    if (err) g_error_free(err);
  }
  // Drops only this reference; a notification already shown stays on screen.
  g_object_unref(n);
}

}  // namespace

void UseNotificationToasts() {
  SetToastSink(sendToast);
}

}  // namespace tarnwell::platform
