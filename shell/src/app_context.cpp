/*
 * Parses the version, builds the identity context and decides which page may call which command.
 * build() runs build_context() on a thread of its own and waits for it, so the result passes
 * through a Job on the caller's stack. command_allowed() and window_icon() keep no state and need
 * no earlier call.
 */
#include "app_context.h"

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>

namespace voruduv_shell::app_context {

using voruduv_studio::ErrorKind;
using voruduv_studio::Result;

namespace {

// Accepts "0" and "17"; refuses "", "007", "+1" and a number too large for int, which from_chars
// reports as an error.
std::optional<int> number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  if (part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

Result<Context> build_context() {
  auto version = parse_version(kVersionText);
  if (!version) return std::unexpected(version.error());
  return Context{kProductName, *version, kIdentifier, kProgramName};
}

// Stays empty until the thread has stored its result, so build() can tell no result from a failed
// one.
struct Job {
  std::optional<Result<Context>> result;
};

void* build_on_thread(void* data) {
  static_cast<Job*>(data)->result = build_context();
  return nullptr;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version version;
  int* fields[] = {&version.major, &version.minor, &version.patch};
  size_t start = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) break;
    auto value = number(text.substr(start, dot - start));
    if (!value) break;
    *fields[i] = *value;
    if (i == 2) return version;
    start = dot + 1;
  }
  return voruduv_studio::fail(ErrorKind::kInvalid, "invalid version " + std::string(text));
}

Context build() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  Job job;
  pthread_t thread;
  if (pthread_create(&thread, &attributes, build_on_thread, &job) != 0) {
    std::fputs("voruduv-shell: unable to create thread with 8MiB stack\n", stderr);
    ::_exit(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_setname_np(thread, "gen-context");
  // The join must come before job is read or goes out of scope, since the thread writes into it.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fputs("voruduv-shell: the generated application context failed during creation\n",
               stderr);
    ::_exit(101);
  }
  return std::move(**job.result);
}

bool command_allowed(std::string_view label, std::string_view uri, std::string_view command) {
  if (label != kMainWindow) return false;
  if (command != "get_capture_state" && command != "toggle_desktop_capture") return false;
  // g_uri_parse needs a terminated string, which a string_view does not promise.
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // Scheme and host point into the parsed URI, so the decision is made before the unref. https and
  // "[::1]" are refused.
  const bool allowed = scheme != nullptr && g_ascii_strcasecmp(scheme, "http") == 0 &&
                       g_uri_get_userinfo(parsed) == nullptr && host != nullptr &&
                       (g_strcmp0(host, "127.0.0.1") == 0 ||
                        g_ascii_strcasecmp(host, "localhost") == 0);
  g_uri_unref(parsed);
  return allowed;
}

GdkPixbuf* window_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  // The fill colour is RGBA: 0x14, 0x1e, 0x28 are 20, 30, 40, and 0xff is full opacity.
  gdk_pixbuf_fill(icon, 0x141e28ffu);
  return icon;
}

}  // namespace voruduv_shell::app_context
