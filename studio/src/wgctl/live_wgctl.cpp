/*
 * Each operation runs one `wg` child through run_wg and turns the outcome into a value or an
 * error. An error from running the child is wrapped with the command, and an unsuccessful exit is
 * reported with the exit code and the child's error output. The two reading calls also require
 * UTF-8 output before they use it, and they run the tool even in advisory mode. The changing calls
 * check their arguments first, then either log or run.
 */
#include "wgctl/live_wgctl.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"
#include "wgctl/wg_values.h"

namespace voruduv_studio::wgctl {
namespace {

// An exit code of 1 reads "Some(1)"; a child that left no exit code reads "None".
std::string exit_text(const utils::process::Output& output) {
  return output.exit_code ? fmt::format("Some({})", *output.exit_code) : "None";
}

Result<utils::process::Output> run_wg(std::vector<std::string> args) {
  // Callers pass only the arguments after the program name, which is also why the advisory log in
  // add_peer writes "wg" itself.
  args.insert(args.begin(), "wg");
  return utils::process::run(args, LiveWgCtl::kTimeLimit);
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlank);
  return text.substr(start, end - start + 1);
}


// The decoded bytes are dropped: `wg` takes the key as text, so only the success of the decoding
// matters here.
Status check_key(std::string_view public_key) {
  if (auto key = base64_decode_32(public_key); !key)
    return wrap(std::move(key.error()), "checking wg public key");
  return {};
}

// The dump's first line holds the interface's private key: wiped before the memory goes back.
struct WipedOutput {
  utils::process::Output output;
  ~WipedOutput() {
    // Runs on every way out of the owning scope, early error returns included. OPENSSL_cleanse is
    // used because a plain memset just before the memory is freed may be optimised away.
    if (!output.out.empty()) OPENSSL_cleanse(output.out.data(), output.out.size());
  }
};

}  // namespace

std::vector<WgPeer> parse_dump(std::string_view dump) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final newline adds no empty line: "a\nb\n" gives two entries, since `start` then equals the
  // size and the loop ends.
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    std::string_view line =
        dump.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<WgPeer> peers;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields;
    size_t from = 0;
    // Splits on every tab and keeps empty fields, so the field positions stay fixed even when one
    // of them is blank.
    for (;;) {
      size_t tab = lines[i].find('\t', from);
      fields.push_back(lines[i].substr(from, tab == std::string_view::npos ? std::string_view::npos
                                                                          : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 4) continue;
    WgPeer peer{std::string(fields[0]), {}};
    std::string_view ranges = fields[3];
    // `wg` prints "(none)" for a peer without allowed ranges; such a peer is kept with an empty
    // list.
    if (!ranges.empty() && ranges != "(none)") {
      size_t at = 0;
      for (;;) {
        size_t comma = ranges.find(',', at);
        // "a, b" gives "a" and "b": each piece is cut at the comma and then trimmed. The strings
        // are copies, so the peers do not depend on the dump's memory.
        peer.allowed_ips.emplace_back(trim_blanks(ranges.substr(
            at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

Result<std::string> LiveWgCtl::studio_pubkey() {
  auto output = run_wg({"show", interface_, "public-key"});
  if (!output) return wrap(std::move(output), fmt::format("exec 'wg show {} public-key'", interface_));
  if (!output->success()) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("wg show {} public-key failed (exit {}): {}", interface_,
                            exit_text(*output), utils::text::lossy_utf8(output->err)));
  }
  if (!utils::files::is_valid_utf8(output->out)) {
    return wrap(Error(ErrorKind::kInvalid, "invalid utf-8 sequence"), "wg pubkey output is not UTF-8");
  }
  // `wg` ends the key with a newline, which must not become part of the returned key. Output of
  // nothing but blanks counts as a failure, not as an empty key.
  std::string_view key = trim_blanks(output->out);
  if (key.empty()) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("wg show {} public-key returned empty output", interface_));
  }
  return std::string(key);
}

Result<std::vector<WgPeer>> LiveWgCtl::peers() {
  auto run = run_wg({"show", interface_, "dump"});
  if (!run) return wrap(std::move(run), fmt::format("exec 'wg show {} dump'", interface_));
  // The wrapper takes over the output before anything is checked, so the failure returns below
  // wipe it as well. The parsed peers own their strings and remain valid after the wipe.
  WipedOutput wiped{std::move(*run)};
  const utils::process::Output* output = &wiped.output;
  if (!output->success()) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("wg show {} dump failed (exit {}): {}", interface_, exit_text(*output),
                            utils::text::lossy_utf8(output->err)));
  }
  if (!utils::files::is_valid_utf8(output->out)) {
    return wrap(Error(ErrorKind::kInvalid, "invalid utf-8 sequence"),
                "wg show dump output is not UTF-8");
  }
  return parse_dump(output->out);
}

// `wg set` creates the peer or updates an existing one with the same key, replacing its allowed
// ranges. A keepalive of 0 turns the periodic packets off.
Status LiveWgCtl::add_peer(std::string_view public_key, std::string_view allowed_ip,
                           uint16_t keepalive) {
  if (auto checked = check_key(public_key); !checked) return checked;
  if (auto checked = check_allowed_ip(allowed_ip); !checked)
    return wrap(std::move(checked), "checking allowed ip");
  std::vector<std::string> args = {"set",         interface_,          "peer",
                                   std::string(public_key), "allowed-ips", std::string(allowed_ip),
                                   "persistent-keepalive",  std::to_string(keepalive)};
  // The checks above come first, so advisory mode refuses the same malformed key or address as a
  // real run. Success here only means that the command was logged.
  if (advisory_) {
    spdlog::info("advisory(wgctl): wg {}", fmt::join(args, " "));
    return {};
  }
  auto output = run_wg(std::move(args));
  if (!output) return wrap(std::move(output), "exec 'wg set ... peer ... add'");
  if (!output->success()) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("wg set peer add failed (exit {}): {}", exit_text(*output),
                            utils::text::lossy_utf8(output->err)));
  }
  return {};
}

// Needs only the key, since `wg` identifies a peer by it. The key is checked before the advisory
// branch, as in add_peer.
Status LiveWgCtl::remove_peer(std::string_view public_key) {
  if (auto checked = check_key(public_key); !checked) return checked;
  if (advisory_) {
    spdlog::info("advisory(wgctl): wg set {} peer {} remove", interface_, public_key);
    return {};
  }
  auto output = run_wg({"set", interface_, "peer", std::string(public_key), "remove"});
  if (!output) return wrap(std::move(output), "exec 'wg set ... peer ... remove'");
  if (!output->success()) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("wg set peer remove failed (exit {}): {}", exit_text(*output),
                            utils::text::lossy_utf8(output->err)));
  }
  return {};
}

}  // namespace voruduv_studio::wgctl
