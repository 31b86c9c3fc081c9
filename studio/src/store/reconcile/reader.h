#pragma once

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

// The strict reader of the exchange records: typed member reads whose errors name the record
// ("reading struct EntryStub: missing member `uuid`").
namespace voruduv_studio::store::reconcile {

class StructReader {
 public:
  StructReader(std::string_view name, const utils::json::Json& value) : name_(name), value_(value) {}

  // The value must be an object.
  Status check() const {
    if (value_.is_object()) return {};
    return refuse(fmt::format("invalid type {}, expected struct {}", value_.type_name(), name_));
  }

  const utils::json::Json* find(std::string_view key) const {
    auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
  }

  Result<std::string> required_string(std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr) return refuse(fmt::format("missing member `{}`", key));
    if (!found->is_string()) return refuse(fmt::format("member `{}` is not a string", key));
    return found->get<std::string>();
  }

  // Absent or null reads as none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return refuse(fmt::format("member `{}` is not a string", key));
    return std::optional<std::string>(found->get<std::string>());
  }

  // Any JSON number, integers included; absent or null reads as none.
  Result<std::optional<double>> optional_number(std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<double>();
    if (!found->is_number()) return refuse(fmt::format("member `{}` is not a number", key));
    return std::optional<double>(found->get<double>());
  }

  // A member read by `read`; a missing one fails naming it.
  template <typename Read>
  auto required(std::string_view key, const Read& read) const
      -> decltype(read(std::declval<const utils::json::Json&>())) {
    const auto* found = find(key);
    if (found == nullptr) return refuse(fmt::format("missing member `{}`", key));
    return within(key, read(*found));
  }

  // A member read by `read`; a missing one reads as `fallback`.
  template <typename Read, typename T>
  auto defaulted(std::string_view key, const Read& read, T fallback) const
      -> decltype(read(std::declval<const utils::json::Json&>())) {
    const auto* found = find(key);
    if (found == nullptr) return fallback;
    return within(key, read(*found));
  }

 private:
  std::unexpected<Error> refuse(std::string root) const {
    return wrap(Error(ErrorKind::kInvalid, std::move(root)), fmt::format("reading struct {}", name_));
  }

  template <typename T>
  Result<T> within(std::string_view key, Result<T> read) const {
    if (read) return read;
    return wrap(std::move(read.error()).context(fmt::format("member `{}`", key)),
                fmt::format("reading struct {}", name_));
  }

  std::string_view name_;
  const utils::json::Json& value_;
};

// A JSON array read item by item; the first bad item fails the whole list, naming its index.
template <typename Read>
auto read_list(const utils::json::Json& value, const Read& read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
  using Item = typename decltype(read(value))::value_type;
  if (!value.is_array()) {
    return fail(ErrorKind::kInvalid, fmt::format("invalid type {}, expected a sequence",
                                                 value.type_name()));
  }
  std::vector<Item> out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto item = read(value[i]);
    if (!item) return wrap(std::move(item.error()), fmt::format("item {}", i));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace voruduv_studio::store::reconcile
