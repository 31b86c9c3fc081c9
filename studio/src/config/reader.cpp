// Reading TOML text into a Config: keys are walked in the order they stand in the file, the first
// bad value stops the walk, and only then are missing required keys reported, in field order.
#include <algorithm>
#include <array>
#include <concepts>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.h"
#include "utils/toml_edit.h"
#include "utils/toml_nesting.h"

namespace voruduv_studio::config {
namespace {

// One row ties the spelling used in the file to its enum value. The same tables serve `read_enum`
// and `to_text`, so a spelling is written once and both directions agree.
template <typename E>
struct Variant {
  std::string_view text;
  E value;
};

// Row order shows in messages: a wrong value here ends with "expected `full` or `partial`". A new
// enumerator needs a row, or it can be neither read nor written as text.
constexpr std::array<Variant<ReplicaPolicy>, 2> kReplicaPolicies{
    {{"full", ReplicaPolicy::kFull}, {"partial", ReplicaPolicy::kPartial}}};
constexpr std::array<Variant<ReclaimPosture>, 2> kReclaimPostures{
    {{"auto", ReclaimPosture::kAuto}, {"manual", ReclaimPosture::kManual}}};
constexpr std::array<Variant<ReleasePosture>, 2> kReleasePostures{
    {{"keep", ReleasePosture::kKeep}, {"after_confirm", ReleasePosture::kAfterConfirm}}};

// A value without a row gives an empty view. The returned view points into a string literal, so it
// stays valid for the life of the process.
template <typename E, size_t N>
std::string_view variant_text(const std::array<Variant<E>, N>& variants, E value) {
  for (const auto& v : variants) {
    if (v.value == value) return v.text;
  }
  return {};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Reached with three names or more, as for the five keys of [stt]. An empty list would give a
  // bare "one of ", so callers must pass at least one name.
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Builds the dotted key shown in errors: "stt" and "model" give "stt.model". The top level has an
// empty parent, so "stt" stays "stt" without a leading dot.
std::string child_path(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

std::unexpected<Error> reader_error(std::string message, std::string_view path,
                                    const toml::source_region& at) {
  if (!path.empty()) message += fmt::format(" for key `{}`", path);
  if (at.begin.line > 0) {
    message += fmt::format(" at line {}, column {}", at.begin.line, at.begin.column);
  }
  return fail(ErrorKind::kInvalid, std::move(message));
}

// What a value is, as the reader's invalid-type messages name it.
std::string describe(const toml::node& node) {
  if (const auto* s = node.as_string()) {
    return "string " + utils::toml_edit::render(utils::toml_edit::Value(s->get()));
  }
  if (const auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = node.as_floating_point()) {
    return fmt::format("floating point `{}`", utils::toml_edit::render(f->get()));
  }
  if (const auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // What is left after the checks above is a date, a time or a date-time; the three share this one
  // name.
  return "datetime";
}

// The position is that of the value, not of its key, so the column points at the text that has to
// change.
std::unexpected<Error> invalid_type(const toml::node& node, std::string_view expected,
                                    std::string_view path) {
  return reader_error(fmt::format("invalid type: {}, expected {}", describe(node), expected), path,
                      node.source());
}

// Takes TOML strings as they are and converts nothing, so a bare number is refused where text is
// expected. `out` is written only on success, which lets a default survive a failed read.
Status read_text(const toml::node& node, const std::string& path, std::string& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "a string", path);
  out = s->get();
  return {};
}

// Called only for a key that is present, and TOML has no null, so success always leaves a value in
// `out`. An empty string therefore becomes a present but empty text, which differs from leaving
// the key out.
Status read_optional_text(const toml::node& node, const std::string& path,
                          std::optional<std::string>& out) {
  std::string text;
  if (auto r = read_text(node, path, text); !r) return r;
  out = std::move(text);
  return {};
}

// The text becomes the path as written: here it is neither made absolute nor looked up on disk.
Status read_path(const toml::node& node, const std::string& path, std::filesystem::path& out) {
  std::string text;
  if (auto r = read_text(node, path, text); !r) return r;
  out = std::move(text);
  return {};
}

// Takes the bare words true and false; 1 and the quoted "true" are type errors.
Status read_bool(const toml::node& node, const std::string& path, bool& out) {
  const auto* b = node.as_boolean();
  if (b == nullptr) return invalid_type(node, "a boolean", path);
  out = b->get();
  return {};
}

// Chosen by width and not by type name, so two distinct types of the same size share a name in
// messages.
template <typename U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  if constexpr (sizeof(U) == 2) return "u16";
  if constexpr (sizeof(U) == 4) return "u32";
  return "u64";
}

// TOML integers arrive as signed 64-bit values, so even a 64-bit `U` can't receive more than
// 9223372036854775807. For a 16-bit `U`, 65535 is stored, while 70000 gives "invalid value:
// integer `70000`, expected u16". A float such as 8080.0 is a type error, not a rounded number.
template <typename U>
Status read_unsigned(const toml::node& node, const std::string& path, U& out) {
  const auto* i = node.as_integer();
  if (i == nullptr) return invalid_type(node, unsigned_name<U>(), path);
  const std::int64_t v = i->get();
  // The sign test must come first. Cast to unsigned, -1 becomes 18446744073709551615, which would
  // pass the limit of a 64-bit `U`.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return reader_error(
        fmt::format("invalid value: integer `{}`, expected {}", v, unsigned_name<U>()), path,
        node.source());
  }
  out = static_cast<U>(v);
  return {};
}

// Matches the whole text, case included: "Full" fails with "unknown variant `Full`, expected
// `full` or `partial`". `out` keeps its value on failure.
template <typename E, size_t N>
Status read_enum(const toml::node& node, const std::string& path, E& out,
                 const std::array<Variant<E>, N>& variants) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "a string", path);
  std::vector<std::string_view> names;
  for (const auto& v : variants) {
    if (v.text == s->get()) {
      out = v.value;
      return {};
    }
    // Names are gathered while searching, so when no row matches, the list for the message is
    // already complete.
    names.push_back(v.text);
  }
  return reader_error(fmt::format("unknown variant `{}`, expected {}", s->get(), one_of(names)),
                      path, node.source());
}

// Whether a key must be present. In the array form of a section a value is needed at every
// position whose key has no default; `stt.language` is such a key although it may be absent from
// a table.
enum class Need { kOptional, kRequired, kRequiredInArray };

// One row of a section's table, binding a key to the function that stores its value in `S`. Row
// order carries meaning: it gives the positions of the array form and the order in which missing
// keys are reported.
template <typename S>
struct Field {
  std::string_view name;
  Need need;
  Status (*read)(const toml::node&, const std::string& path, S&);
};

// What the table form does with a key that has no row. The array form has no keys, so this choice
// doesn't affect it.
enum class UnknownKeys { kIgnore, kRefuse };

// Reads a section given as a table (keys in file order) or as an array (values by position).
template <typename S>
Status read_fields(const toml::node& node, const std::string& path,
                   std::span<const Field<S>> fields, UnknownKeys unknown, S& out) {
  // Value i goes to row i, and a short array passes if every remaining row is optional. For
  // [retention], one value sets `reclaim` and leaves `release` alone. For [stt], two values fail
  // with "invalid length 2, expected a value for `language`".
  if (const auto* array = node.as_array()) {
    // Checked before any value is read, so an array that is too long changes nothing in `out`. A
    // section with no rows accepts just the empty array.
    if (array->size() > fields.size()) {
      return reader_error(fmt::format("invalid length {}, expected at most {} values",
                                      array->size(), fields.size()),
                          path, node.source());
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto& field = fields[i];
      if (i < array->size()) {
        // Earlier values are read before a shortage is noticed, so a bad first value is reported
        // ahead of a missing later one.
        if (auto r = field.read(*array->get(i), child_path(path, field.name), out); !r) return r;
      } else if (field.need != Need::kOptional) {
        return reader_error(
            fmt::format("invalid length {}, expected a value for `{}`", array->size(), field.name),
            path, node.source());
      }
    }
    return {};
  }

  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a table", path);

  // Holds pointers into the parsed table, which must stay alive and unchanged until the walk ends.
  std::vector<std::pair<const toml::key*, const toml::node*>> items;
  for (const auto& [key, value] : *table)
    items.emplace_back(&key, &value);
  // A toml++ table iterates by key name, not by position. Without the sort, `model = 1` above
  // `device = 2` would report `device` first, although `model` is the first bad value in the file.
  // Keys with equal positions keep the table's order.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  // Indexed like `fields`, not like `items`, so the final loop can go through the rows in their
  // own order.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : items) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const Field<S>& f) { return f.name == key->str(); });
    // The error points at the key itself, since here the name is wrong and not the value.
    if (it == fields.end()) {
      if (unknown == UnknownKeys::kIgnore) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields)
        names.push_back(f.name);
      return reader_error(fmt::format("unknown field `{}`, expected {}", key->str(), one_of(names)),
                          child_path(path, key->str()), key->source());
    }
    // A failure here leaves the fields read so far in `out`, so a caller must discard the object
    // on error, as `read_config` does.
    if (auto r = it->read(*value, child_path(path, it->name), out); !r) return r;
    seen[static_cast<size_t>(it - fields.begin())] = true;
  }
  // Reports one missing key, the first by row: an [llm] without `endpoint` and `enabled` names
  // `endpoint`. `kRequiredInArray` passes this check, so a table may leave `language` out.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].need == Need::kRequired && !seen[i]) {
      // The top level has no key or position worth naming.
      toml::source_region at = path.empty() ? toml::source_region{} : node.source();
      return reader_error(fmt::format("missing field `{}`", fields[i].name), path, at);
    }
  }
  return {};
}

// One field reader per member type; `field<&S::member>` picks it.
Status read_value(const toml::node& n, const std::string& p, std::string& out) {
  return read_text(n, p, out);
}
Status read_value(const toml::node& n, const std::string& p, std::optional<std::string>& out) {
  return read_optional_text(n, p, out);
}
Status read_value(const toml::node& n, const std::string& p, std::filesystem::path& out) {
  return read_path(n, p, out);
}
Status read_value(const toml::node& n, const std::string& p, bool& out) {
  return read_bool(n, p, out);
}
// Elements are collected in a local list, so one bad element leaves the previous list whole; its
// error names the index, as in "host_names[1]". Success replaces the default list instead of
// adding to it, and an empty array gives an empty list.
Status read_value(const toml::node& n, const std::string& p, std::vector<std::string>& out) {
  const auto* list = n.as_array();
  if (list == nullptr) return invalid_type(n, "a sequence", p);
  std::vector<std::string> texts;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string text;
    if (auto r = read_text(*list->get(i), fmt::format("{}[{}]", p, i), text); !r) return r;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return {};
}
// `std::unsigned_integral` also holds for bool, so bool is excluded and stays with the boolean
// reader. A signed member matches no overload and fails to compile.
template <typename U>
requires std::unsigned_integral<U> &&(!std::same_as<U, bool>)Status
    read_value(const toml::node& n, const std::string& p, U& out) {
  return read_unsigned(n, p, out);
}
Status read_value(const toml::node& n, const std::string& p, ReplicaPolicy& out) {
  return read_enum(n, p, out, kReplicaPolicies);
}
Status read_value(const toml::node& n, const std::string& p, ReclaimPosture& out) {
  return read_enum(n, p, out, kReclaimPostures);
}
Status read_value(const toml::node& n, const std::string& p, ReleasePosture& out) {
  return read_enum(n, p, out, kReleasePostures);
}
// These must be declared before `field`. The call inside that template finds overloads declared
// above it, and argument-dependent lookup doesn't search this unnamed namespace. A new section
// type needs its declaration here too.
Status read_value(const toml::node& n, const std::string& p, SttConfig& out);
Status read_value(const toml::node& n, const std::string& p, LlmConfig& out);
Status read_value(const toml::node& n, const std::string& p, WorkerConfig& out);
Status read_value(const toml::node& n, const std::string& p, ModesConfig& out);
Status read_value(const toml::node& n, const std::string& p, MdnsConfig& out);
Status read_value(const toml::node& n, const std::string& p, LoggingConfig& out);
Status read_value(const toml::node& n, const std::string& p, PairingConfig& out);
Status read_value(const toml::node& n, const std::string& p, RetentionConfig& out);

// Declared without a body because it is used only inside `decltype`, to get the class out of a
// member pointer.
template <typename S, typename T>
S class_of(T S::*);

// The member is a template argument, so the lambda captures nothing and can convert to the plain
// function pointer in `Field`. The member's type selects the `read_value` overload at compile
// time.
template <auto Member>
Field<decltype(class_of(Member))> field(std::string_view name, Need need) {
  using S = decltype(class_of(Member));
  return {name, need, [](const toml::node& n, const std::string& p, S& s) {
            return read_value(n, p, s.*Member);
          }};
}

// Adding a row in the middle shifts the positions of the array form, so new keys belong at the
// end. The array size must match the rows: a larger one still compiles and leaves rows with an
// empty name and a null `read`.
const std::array<Field<SttConfig>, 5> kSttFields{{
    field<&SttConfig::runtime>("runtime", Need::kOptional),
    field<&SttConfig::model>("model", Need::kRequired),
    field<&SttConfig::quantization>("quantization", Need::kOptional),
    field<&SttConfig::device>("device", Need::kOptional),
    field<&SttConfig::language>("language", Need::kRequiredInArray),
}};

// `enabled` is the sixth row and required, so the array form needs at least six values, including
// the optional `api_key` and `prompt_template` before it.
const std::array<Field<LlmConfig>, 13> kLlmFields{{
    field<&LlmConfig::runtime>("runtime", Need::kRequired),
    field<&LlmConfig::endpoint>("endpoint", Need::kRequired),
    field<&LlmConfig::model>("model", Need::kRequired),
    field<&LlmConfig::api_key>("api_key", Need::kOptional),
    field<&LlmConfig::prompt_template>("prompt_template", Need::kOptional),
    field<&LlmConfig::enabled>("enabled", Need::kRequired),
    field<&LlmConfig::t2_prompt_file>("t2_prompt_file", Need::kOptional),
    field<&LlmConfig::t3_prompt_file>("t3_prompt_file", Need::kOptional),
    field<&LlmConfig::t4_prompt_file>("t4_prompt_file", Need::kOptional),
    field<&LlmConfig::pass_action_items_prompt_file>("pass_action_items_prompt_file",
                                                     Need::kOptional),
    field<&LlmConfig::smell_test_prompt_file>("smell_test_prompt_file", Need::kOptional),
    field<&LlmConfig::context_file>("context_file", Need::kOptional),
    field<&LlmConfig::auto_action_items>("auto_action_items", Need::kOptional),
}};

// The key is `default`, a reserved word in C++, hence the different member name. Errors use the
// key: "modes.default".
const std::array<Field<ModesConfig>, 1> kModesFields{{
    field<&ModesConfig::default_mode>("default", Need::kRequired),
}};

// All three keys are required even when `enabled` is false.
const std::array<Field<MdnsConfig>, 3> kMdnsFields{{
    field<&MdnsConfig::enabled>("enabled", Need::kRequired),
    field<&MdnsConfig::service_name>("service_name", Need::kRequired),
    field<&MdnsConfig::instance_name>("instance_name", Need::kRequired),
}};

const std::array<Field<LoggingConfig>, 2> kLoggingFields{{
    field<&LoggingConfig::level>("level", Need::kRequired),
    field<&LoggingConfig::journald>("journald", Need::kRequired),
}};

// With every row optional, an empty [pairing] table reads the same as no section at all.
const std::array<Field<PairingConfig>, 10> kPairingFields{{
    field<&PairingConfig::wg_subnet>("wg_subnet", Need::kOptional),
    field<&PairingConfig::wg_allocation_floor>("wg_allocation_floor", Need::kOptional),
    field<&PairingConfig::pair_rate_limit_per_min>("pair_rate_limit_per_min", Need::kOptional),
    field<&PairingConfig::mutation>("mutation", Need::kOptional),
    field<&PairingConfig::interface_strategy>("interface_strategy", Need::kOptional),
    field<&PairingConfig::allocation_strategy>("allocation_strategy", Need::kOptional),
    field<&PairingConfig::studio_id>("studio_id", Need::kOptional),
    field<&PairingConfig::pending_expires_s>("pending_expires_s", Need::kOptional),
    field<&PairingConfig::pair_poll_after_s>("pair_poll_after_s", Need::kOptional),
    field<&PairingConfig::auto_accept_pairing>("auto_accept_pairing", Need::kOptional),
}};

const std::array<Field<RetentionConfig>, 2> kRetentionFields{{
    field<&RetentionConfig::reclaim>("reclaim", Need::kOptional),
    field<&RetentionConfig::release>("release", Need::kOptional),
}};

// [stt] alone refuses keys it does not know; a misspelled key elsewhere leaves its default.
Status read_value(const toml::node& n, const std::string& p, SttConfig& out) {
  return read_fields<SttConfig>(n, p, kSttFields, UnknownKeys::kRefuse, out);
}
Status read_value(const toml::node& n, const std::string& p, LlmConfig& out) {
  return read_fields<LlmConfig>(n, p, kLlmFields, UnknownKeys::kIgnore, out);
}
// There are no rows, so a [worker] table is accepted whatever keys it holds and none is used. A
// value that is neither a table nor an empty array is still an error.
Status read_value(const toml::node& n, const std::string& p, WorkerConfig& out) {
  return read_fields<WorkerConfig>(n, p, {}, UnknownKeys::kIgnore, out);
}
Status read_value(const toml::node& n, const std::string& p, ModesConfig& out) {
  return read_fields<ModesConfig>(n, p, kModesFields, UnknownKeys::kIgnore, out);
}
Status read_value(const toml::node& n, const std::string& p, MdnsConfig& out) {
  return read_fields<MdnsConfig>(n, p, kMdnsFields, UnknownKeys::kIgnore, out);
}
Status read_value(const toml::node& n, const std::string& p, LoggingConfig& out) {
  return read_fields<LoggingConfig>(n, p, kLoggingFields, UnknownKeys::kIgnore, out);
}
// Starts from the defaults already in `out`, so each absent key keeps its default.
Status read_value(const toml::node& n, const std::string& p, PairingConfig& out) {
  return read_fields<PairingConfig>(n, p, kPairingFields, UnknownKeys::kIgnore, out);
}
Status read_value(const toml::node& n, const std::string& p, RetentionConfig& out) {
  return read_fields<RetentionConfig>(n, p, kRetentionFields, UnknownKeys::kIgnore, out);
}

// Declaration order, which is also the order in which missing required keys are reported.
const std::array<Field<Config>, 17> kTopFields{{
    field<&Config::data_root>("data_root", Need::kRequired),
    field<&Config::wireguard_interface>("wireguard_interface", Need::kRequired),
    field<&Config::wireguard_endpoint_port>("wireguard_endpoint_port", Need::kRequired),
    field<&Config::http_port>("http_port", Need::kRequired),
    field<&Config::lan_interface>("lan_interface", Need::kRequired),
    field<&Config::upload_token_file>("upload_token_file", Need::kRequired),
    field<&Config::stt>("stt", Need::kRequired),
    field<&Config::llm>("llm", Need::kRequired),
    field<&Config::worker>("worker", Need::kOptional),
    field<&Config::modes>("modes", Need::kRequired),
    field<&Config::mdns>("mdns", Need::kRequired),
    field<&Config::logging>("logging", Need::kRequired),
    field<&Config::require_auth>("require_auth", Need::kOptional),
    field<&Config::host_names>("host_names", Need::kOptional),
    field<&Config::pairing>("pairing", Need::kOptional),
    field<&Config::retention>("retention", Need::kOptional),
    field<&Config::replica_policy>("replica_policy", Need::kOptional),
}};

}  // namespace

// Gives the spelling that `read_config` accepts, so a value written out this way reads back as
// itself.
std::string_view to_text(ReplicaPolicy policy) {
  return variant_text(kReplicaPolicies, policy);
}
std::string_view to_text(ReclaimPosture posture) {
  return variant_text(kReclaimPostures, posture);
}
std::string_view to_text(ReleasePosture posture) {
  return variant_text(kReleasePostures, posture);
}

// Runs three stages, each of which ends the read on failure: the nesting check, the TOML parser,
// then the walk over `kTopFields`. It checks types, integer widths and required keys; rules that
// relate one field to another are not applied here.
Result<Config> read_config(std::string_view text) {
  // Must stay ahead of the parser, so that text refused for its nesting is never parsed. Its error
  // is passed on unchanged.
  if (auto nesting = utils::toml_nesting::check(text); !nesting) {
    return std::unexpected(std::move(nesting.error()));
  }
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; the catch turns that into a Result, so callers
    // see a single way of failing. Such an error has a position but no key.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return reader_error(std::string(e.description()), {}, e.source());
  }
  // Begins with the defaults of `Config`; an optional key missing from the file leaves its default
  // in place.
  Config config;
  if (auto r = read_fields<Config>(root, std::string(), kTopFields, UnknownKeys::kIgnore, config);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return config;
}

}  // namespace voruduv_studio::config
