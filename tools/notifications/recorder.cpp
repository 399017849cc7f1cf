// A stand-in desktop notification server for tests: it owns
// org.freedesktop.Notifications on the session bus it is given
// (DBUS_SESSION_BUS_ADDRESS) and appends every notification it receives to a
// file, one JSON line each, with the id it answers: the one asked to be
// replaced, else the next of its own, as a real server does. With --fail TEXT
// it answers every call with an error of that text instead. It prints "READY"
// once it owns the name, and ends when it is killed, or after --lifetime
// seconds at the latest.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

const char* recordPath = nullptr;
const char* failWith = nullptr;
unsigned lastId = 0;

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += *c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

int onNotify(sd_bus_message* call, void*, sd_bus_error*) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  unsigned replaces = 0;
  if (sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
  if (failWith != nullptr) return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.Failed", "%s", failWith);
  const unsigned id = replaces != 0 ? replaces : ++lastId;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (FILE* out = std::fopen(recordPath, "a")) {
    std::fprintf(out,
                 "{\"app\": %s, \"replaces\": %u, \"id\": %u, \"icon\": %s, \"summary\": %s, \"body\": %s, "
                 "\"time\": %.3f}\n",
                 quoted(app).c_str(), replaces, id, quoted(icon).c_str(), quoted(summary).c_str(), quoted(body).c_str(),
                 now);
    std::fclose(out);
  }
  return sd_bus_reply_method_return(call, "u", id);
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: notification-recorder RECORD_FILE [--lifetime SECONDS] [--fail TEXT]\n");
    return 2;
  }
  recordPath = argv[1];
  long lifetime = 300;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifetime") == 0) lifetime = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--fail") == 0) failWith = argv[i + 1];
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", vtable,
                               nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
    std::fprintf(stderr, "notification-recorder: no session bus to serve\n");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  while (std::chrono::steady_clock::now() < end) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd ready{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
    ::poll(&ready, 1, 1000);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
