#include "platform/tray_notify_posix.hpp"

#include <cstdio>
#include <mutex>

#include "platform/sdbus_posix.hpp"
#include "platform/tray.hpp"

namespace velora::platform {

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

std::mutex gActiveMu;
notify::Sink* gActive = nullptr;  // the tray whose loop runs, for message boxes

// Notification servers may read the body as markup.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A notification on a connection of its own, for a message shown while no
// tray runs ("already running") and for notices that must be out before what
// follows; waits a moment at most.
void notifyOnce(const std::string& title, const std::string& text) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return;
  sdbus::BusPtr bus(raw);
  sd_bus_message* call = nullptr;
  if (notify::newNotify(raw, &call, title, text) < 0) {
    sd_bus_message_unref(call);
    return;
  }
  sdbus::MessagePtr owned(call);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  (void)sd_bus_call(raw, call, sdbus::kCallTimeoutUsec, &error, &reply);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

}  // namespace

namespace notify {

void setActiveSink(Sink* sink) {
  std::lock_guard lock(gActiveMu);
  gActive = sink;
}

int newNotify(sd_bus* bus, sd_bus_message** m, const std::string& title, const std::string& text) {
  int r = sd_bus_message_new_method_call(bus, m, kNotifyName, kNotifyPath, kNotifyName, "Notify");
  if (r < 0) return r;
  // app name, replaces id, icon, summary, body, actions, hints, timeout
  return sd_bus_message_append(*m, "susssasa{sv}i", sdbus::kAppName, 0u, "", title.c_str(),
                               escapeMarkup(text).c_str(), 0, 0, -1);
}

}  // namespace notify

void showMessageBox(const std::string& title, const std::string& text) {
  std::string line = title + ": ";
  for (char c : text) {
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  {
    std::lock_guard lock(gActiveMu);
    if (gActive != nullptr && gActive->postNotification(title, text)) return;
  }
  notifyOnce(title, text);
}

void showTrayNotice(const std::string& title, const std::string& text) { notifyOnce(title, text); }

void closeMessageBoxes() {}

}  // namespace velora::platform
