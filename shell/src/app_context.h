#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <string_view>

#include "utils/error.h"

// The application's identity and the table of which pages may call which shell commands.
namespace voruduv_shell::app_context {

inline constexpr const char* kProductName = "Ostrelle";
inline constexpr const char* kVersionText = "0.1.0";
inline constexpr const char* kIdentifier = "app.ferrowin.shell";
// Also the window class, so desktop launchers match the window to voruduv-shell.desktop.
inline constexpr const char* kProgramName = "voruduv-shell";
inline constexpr const char* kMainWindow = "main";

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without sign or leading zero.
voruduv_studio::Result<Version> parse_version(std::string_view text);

struct Context {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string program_name;
};

// Builds the context on a thread of its own with an 8 MiB stack. A failure there is a fault of
// the program itself: it prints one line on standard error and ends the process with status 101.
Context build();

// True when the page at `uri` in the window `label` may call `command`: only the two capture
// commands, only from the main window, only from http pages on 127.0.0.1 or localhost (any port,
// path, query or fragment). A URL carrying user information is refused, so
// "http://127.0.0.1@evil.example/" cannot pass for a loopback page.
bool command_allowed(std::string_view label, std::string_view uri, std::string_view command);

// The default window icon: 32 × 32, every pixel the opaque slate (20, 30, 40). Caller owns it.
GdkPixbuf* window_icon();

}  // namespace voruduv_shell::app_context
