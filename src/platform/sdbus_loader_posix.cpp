// sd-bus, loaded when the tray first opens the session bus rather than with
// the program. libsystemd and the libraries it links (libgcrypt,
// libgpg-error, liblzma, libzstd, liblz4, libcap) cost about 1.2 MiB of
// resident memory just by being loaded, which a helper without a session bus
// (a system service, a kiosk, a test) never uses.
//
// The sd-bus functions the tray calls are defined here under their own names
// and forward to the library's, so the tray's code reads as plain sd-bus.
// sd_bus_open_user loads the library, and only when there is a session bus to
// reach; every other function is only ever called with a bus or message that
// came from it. The variadic ones go to their va_list forms.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/lazy_library_posix.hpp"
#include "platform/platform.hpp"

namespace velora::platform::sdbus {

namespace {

#define VELORA_SDBUS_FUNCTIONS(X)                                                                                  \
  X(sd_bus_add_match)                                                                                               \
  X(sd_bus_add_object_vtable)                                                                                       \
  X(sd_bus_call)                                                                                                    \
  X(sd_bus_call_async)                                                                                              \
  X(sd_bus_call_method_asyncv)                                                                                      \
  X(sd_bus_emit_signalv)                                                                                            \
  X(sd_bus_error_free)                                                                                              \
  X(sd_bus_error_set)                                                                                               \
  X(sd_bus_flush)                                                                                                   \
  X(sd_bus_flush_close_unref)                                                                                       \
  X(sd_bus_get_events)                                                                                              \
  X(sd_bus_get_fd)                                                                                                  \
  X(sd_bus_get_timeout)                                                                                             \
  X(sd_bus_get_unique_name)                                                                                         \
  X(sd_bus_message_appendv)                                                                                         \
  X(sd_bus_message_append_array)                                                                                    \
  X(sd_bus_message_close_container)                                                                                 \
  X(sd_bus_message_enter_container)                                                                                 \
  X(sd_bus_message_exit_container)                                                                                  \
  X(sd_bus_message_get_error)                                                                                       \
  X(sd_bus_message_new_method_call)                                                                                 \
  X(sd_bus_message_new_method_return)                                                                               \
  X(sd_bus_message_new_signal)                                                                                      \
  X(sd_bus_message_open_container)                                                                                  \
  X(sd_bus_message_readv)                                                                                           \
  X(sd_bus_message_read_array)                                                                                      \
  X(sd_bus_message_read_strv)                                                                                       \
  X(sd_bus_message_skip)                                                                                            \
  X(sd_bus_message_unref)                                                                                           \
  X(sd_bus_open_user)                                                                                               \
  X(sd_bus_process)                                                                                                 \
  X(sd_bus_reply_method_returnv)                                                                                    \
  X(sd_bus_request_name)                                                                                            \
  X(sd_bus_send)                                                                                                    \
  X(sd_bus_set_method_call_timeout)                                                                                 \
  X(sd_bus_slot_unref)

struct Api {
#define VELORA_SDBUS_MEMBER(name) decltype(&::name) name = nullptr;
  VELORA_SDBUS_FUNCTIONS(VELORA_SDBUS_MEMBER)
#undef VELORA_SDBUS_MEMBER
  const unsigned* sd_bus_object_vtable_format = nullptr;
};

bool fill(const Library& lib, Api& api) {
  bool complete = true;
#define VELORA_SDBUS_RESOLVE(name) complete = resolve(lib, api.name, #name) && complete;
  VELORA_SDBUS_FUNCTIONS(VELORA_SDBUS_RESOLVE)
  VELORA_SDBUS_RESOLVE(sd_bus_object_vtable_format)
#undef VELORA_SDBUS_RESOLVE
  return complete;  // false: an sd-bus older than this program's
}

constinit LazyLibrary<Api> gLibrary("libsystemd.so.0", fill);

const Api* api() { return gLibrary.get(); }

// Where sd_bus_open_user would connect: DBUS_SESSION_BUS_ADDRESS, else the
// socket "bus" in XDG_RUNTIME_DIR (else in /run/user/<uid>).
bool sessionBusNamed() {
  if (auto address = getEnv("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  std::string runtime = getEnv("XDG_RUNTIME_DIR").value_or("");
  if (runtime.empty()) runtime = "/run/user/" + std::to_string(::getuid());
  return pathExists(joinPath({runtime, "bus"}));
}

// Calls the library's function. Only sd_bus_open_user decides whether to
// load the library: every other call comes with an object that it made (so
// the library is there), or from a program that links libsystemd itself (a
// test). Should the library be missing all the same: what sd-bus answers
// for a missing object.
template <auto Member, class... A>
auto forward(A... args) {
  const Api* a = api();
  using R = decltype((a->*Member)(args...));
  if (!a) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_pointer_v<R>) {
      return R{nullptr};
    } else {
      return R{-ENXIO};
    }
  } else {
    return (a->*Member)(args...);
  }
}

// An object's vtable names its format in its first entry by the address of
// sd_bus_object_vtable_format, which the library compares with its own
// variable's (a table of another format lacks the argument names its
// introspection shows). The tables here are compiled against this file's
// variable: the library gets a copy that points at its own, kept for as long
// as the program runs, as the library refers to the table it was given.
const sd_bus_vtable* inLibraryFormat(const Api& a, const sd_bus_vtable* vtable) {
  if (vtable[0].x.start.vtable_format_reference != &::sd_bus_object_vtable_format) return vtable;
  static std::mutex mu;
  static std::map<const sd_bus_vtable*, std::vector<sd_bus_vtable>> copies;
  std::lock_guard lock(mu);
  std::vector<sd_bus_vtable>& copy = copies[vtable];
  if (copy.empty()) {
    const sd_bus_vtable* end = vtable;
    while (end->type != _SD_BUS_VTABLE_END) ++end;
    copy.assign(vtable, end + 1);
    copy[0].x.start.vtable_format_reference = a.sd_bus_object_vtable_format;
  }
  return copy.data();
}

}  // namespace

}  // namespace velora::platform::sdbus

using velora::platform::sdbus::Api;
using velora::platform::sdbus::forward;

extern "C" {

// What SD_BUS_VTABLE_START refers to (the library's own has the same value).
const unsigned sd_bus_object_vtable_format = 242;

int sd_bus_open_user(sd_bus** ret) {
  // What sd-bus says when the socket is not there: no bus, and no library.
  if (!velora::platform::sdbus::sessionBusNamed()) return -ENOENT;
  const Api* api = velora::platform::sdbus::api();
  if (!api) return -ELIBACC;
  return api->sd_bus_open_user(ret);
}

int sd_bus_add_match(sd_bus* bus, sd_bus_slot** slot, const char* match, sd_bus_message_handler_t callback,
                     void* userdata) {
  return forward<&Api::sd_bus_add_match>(bus, slot, match, callback, userdata);
}
int sd_bus_add_object_vtable(sd_bus* bus, sd_bus_slot** slot, const char* path, const char* interface,
                             const sd_bus_vtable* vtable, void* userdata) {
  const Api* api = velora::platform::sdbus::api();
  if (!api) return -ENXIO;
  return api->sd_bus_add_object_vtable(bus, slot, path, interface, velora::platform::sdbus::inLibraryFormat(*api, vtable),
                                       userdata);
}
int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error, sd_bus_message** reply) {
  return forward<&Api::sd_bus_call>(bus, m, usec, ret_error, reply);
}
int sd_bus_call_async(sd_bus* bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback,
                      void* userdata, uint64_t usec) {
  return forward<&Api::sd_bus_call_async>(bus, slot, m, callback, userdata, usec);
}
int sd_bus_call_method_async(sd_bus* bus, sd_bus_slot** slot, const char* destination, const char* path,
                             const char* interface, const char* member, sd_bus_message_handler_t callback,
                             void* userdata, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = forward<&Api::sd_bus_call_method_asyncv>(bus, slot, destination, path, interface, member, callback,
                                                         userdata, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_emit_signal(sd_bus* bus, const char* path, const char* interface, const char* member, const char* types,
                       ...) {
  va_list ap;
  va_start(ap, types);
  const int r = forward<&Api::sd_bus_emit_signalv>(bus, path, interface, member, types, ap);
  va_end(ap);
  return r;
}
void sd_bus_error_free(sd_bus_error* e) { forward<&Api::sd_bus_error_free>(e); }
int sd_bus_error_set(sd_bus_error* e, const char* name, const char* message) {
  return forward<&Api::sd_bus_error_set>(e, name, message);
}
int sd_bus_flush(sd_bus* bus) { return forward<&Api::sd_bus_flush>(bus); }
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) { return forward<&Api::sd_bus_flush_close_unref>(bus); }
int sd_bus_get_events(sd_bus* bus) { return forward<&Api::sd_bus_get_events>(bus); }
int sd_bus_get_fd(sd_bus* bus) { return forward<&Api::sd_bus_get_fd>(bus); }
int sd_bus_get_timeout(sd_bus* bus, uint64_t* timeout_usec) {
  return forward<&Api::sd_bus_get_timeout>(bus, timeout_usec);
}
int sd_bus_get_unique_name(sd_bus* bus, const char** unique) {
  return forward<&Api::sd_bus_get_unique_name>(bus, unique);
}
int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = forward<&Api::sd_bus_message_appendv>(m, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_message_append_array(sd_bus_message* m, char type, const void* ptr, size_t size) {
  return forward<&Api::sd_bus_message_append_array>(m, type, ptr, size);
}
int sd_bus_message_close_container(sd_bus_message* m) { return forward<&Api::sd_bus_message_close_container>(m); }
int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents) {
  return forward<&Api::sd_bus_message_enter_container>(m, type, contents);
}
int sd_bus_message_exit_container(sd_bus_message* m) { return forward<&Api::sd_bus_message_exit_container>(m); }
const sd_bus_error* sd_bus_message_get_error(sd_bus_message* m) {
  return forward<&Api::sd_bus_message_get_error>(m);
}
int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
                                   const char* interface, const char* member) {
  return forward<&Api::sd_bus_message_new_method_call>(bus, m, destination, path, interface, member);
}
int sd_bus_message_new_method_return(sd_bus_message* call, sd_bus_message** m) {
  return forward<&Api::sd_bus_message_new_method_return>(call, m);
}
int sd_bus_message_new_signal(sd_bus* bus, sd_bus_message** m, const char* path, const char* interface,
                              const char* member) {
  return forward<&Api::sd_bus_message_new_signal>(bus, m, path, interface, member);
}
int sd_bus_message_open_container(sd_bus_message* m, char type, const char* contents) {
  return forward<&Api::sd_bus_message_open_container>(m, type, contents);
}
int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = forward<&Api::sd_bus_message_readv>(m, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_message_read_array(sd_bus_message* m, char type, const void** ptr, size_t* size) {
  return forward<&Api::sd_bus_message_read_array>(m, type, ptr, size);
}
int sd_bus_message_read_strv(sd_bus_message* m, char*** l) { return forward<&Api::sd_bus_message_read_strv>(m, l); }
int sd_bus_message_skip(sd_bus_message* m, const char* types) { return forward<&Api::sd_bus_message_skip>(m, types); }
sd_bus_message* sd_bus_message_unref(sd_bus_message* m) { return forward<&Api::sd_bus_message_unref>(m); }
int sd_bus_process(sd_bus* bus, sd_bus_message** r) { return forward<&Api::sd_bus_process>(bus, r); }
int sd_bus_reply_method_return(sd_bus_message* call, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = forward<&Api::sd_bus_reply_method_returnv>(call, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_request_name(sd_bus* bus, const char* name, uint64_t flags) {
  return forward<&Api::sd_bus_request_name>(bus, name, flags);
}
int sd_bus_send(sd_bus* bus, sd_bus_message* m, uint64_t* cookie) { return forward<&Api::sd_bus_send>(bus, m, cookie); }
int sd_bus_set_method_call_timeout(sd_bus* bus, uint64_t usec) {
  return forward<&Api::sd_bus_set_method_call_timeout>(bus, usec);
}
sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot) { return forward<&Api::sd_bus_slot_unref>(slot); }

}  // extern "C"
