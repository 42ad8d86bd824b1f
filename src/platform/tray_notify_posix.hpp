// Desktop notifications (org.freedesktop.Notifications), which stand for
// message boxes on POSIX. While a tray's loop runs they go out on its
// connection; otherwise each opens a connection of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace velora::platform::notify {

// Where notifications go while a tray's loop runs.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queues a notification; false when it cannot be sent (the loop has ended,
  // or there is no bus).
  virtual bool postNotification(const std::string& title, const std::string& text) = 0;
};

// The tray whose loop runs, or nullptr once it has ended.
void setActiveSink(Sink* sink);

// A Notify call for `title` and `text` (escaped for markup) in *m, or a
// negative errno.
int newNotify(sd_bus* bus, sd_bus_message** m, const std::string& title, const std::string& text);

}  // namespace velora::platform::notify
