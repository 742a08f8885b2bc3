// The storage's settings (one table of text keys and values, shared by every namespace) and the
// contract floor kept under "contract:min_sdk".
#include <fmt/format.h>

#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "storage/contract.hpp"

namespace tarvok::py {

namespace {

constexpr std::string_view kContractPrefix = "contract:";

constexpr const char* key_params[] = {"key"};
constexpr FunctionDescription get_setting_desc{"get_setting", "ZeRezur", key_params, 1};
constexpr FunctionDescription delete_setting_desc{"delete_setting", "ZeRezur", key_params, 1};
constexpr const char* set_params[] = {"key", "value"};
constexpr FunctionDescription set_setting_desc{"set_setting", "ZeRezur", set_params, 2};
constexpr const char* set_if_params[] = {"key", "expected", "value"};
constexpr FunctionDescription set_setting_if_desc{"set_setting_if", "ZeRezur", set_if_params, 3};
constexpr const char* level_params[] = {"level"};
constexpr FunctionDescription set_min_contract_desc{"set_min_contract", "ZeRezur", level_params, 1};

// A floor other than this build's own level is refused: lower admits nothing extra, higher would
// lock this build out of its own storage.
Result<void> check_floor_level(std::uint32_t level) {
  if (level < kContractLevel) {
    return std::unexpected(config_error(fmt::format(
        "cannot require contract {}: {} is the oldest level any build speaks, so a lower floor admits nothing "
        "extra and only obscures the dial",
        level, kContractLevel)));
  }
  if (level > kContractLevel) {
    return std::unexpected(config_error(
        fmt::format("cannot require contract {}: this build speaks contract {}, so the write would lock it out of "
                    "its own storage",
                    level, kContractLevel)));
  }
  return {};
}

// The value a settings write may store under `key`. Keys under "contract:" guard the storage (the
// floor contract:min_sdk keeps out every process that speaks less), so they are written only
// through the check of set_min_contract: a value that does not parse, or a level this build does
// not speak, is refused. Every other key is free-form. Deleting the floor leaves this build's own
// level, so a delete needs no check.
PyResult<std::string> guarded_value(std::string_view key, std::string value) {
  if (!key.starts_with(kContractPrefix)) return value;
  auto floor = parse_contract_floor(value);
  if (!floor) {
    return std::unexpected(value_error(
        config_error(fmt::format("cannot require contract \"{}\": a contract level is a whole number", value))
            .display()));
  }
  if (auto checked = check_floor_level(*floor); !checked)
    return std::unexpected(value_error(checked.error().display()));
  return std::to_string(*floor);
}

// Keys are read back by C-string interfaces of some backends and dashboards; one with a NUL in it
// would show as its first part.
PyResult<std::string> setting_key(const Args& a) {
  return name_arg(a, 0);
}

PyResult<PyRef> get_setting(const ZeRezur& q, const Args& a) {
  auto key = TRY(setting_key(a));
  return into_py(TRY(from_engine(q.storage.get_setting(key))));
}

PyResult<PyRef> set_setting(const ZeRezur& q, const Args& a) {
  auto key = TRY(setting_key(a));
  auto value = TRY(guarded_value(key, TRY(a.get<std::string>(1))));
  TRY(from_engine(q.storage.set_setting(key, value)));
  return into_py(None{});
}

PyResult<PyRef> set_setting_if(const ZeRezur& q, const Args& a) {
  auto key = TRY(setting_key(a));
  auto expected = TRY(a.get<std::optional<std::string>>(1));
  auto value = TRY(guarded_value(key, TRY(a.get<std::string>(2))));
  return into_py(TRY(from_engine(q.storage.set_setting_if(key, expected, value))));
}

PyResult<PyRef> delete_setting(const ZeRezur& q, const Args& a) {
  auto key = TRY(setting_key(a));
  return into_py(TRY(from_engine(q.storage.delete_setting(key))));
}

PyResult<PyRef> list_settings(const ZeRezur& q) {
  auto settings = TRY(from_engine(q.storage.list_settings()));
  DictBuilder out;
  for (const auto& [key, value] : settings) out.set(std::string_view(key), value);
  return out.finish();
}

PyResult<PyRef> min_contract(const ZeRezur& q) {
  return into_py(TRY(from_engine(read_contract_floor(q.storage))));
}

Result<void> write_contract_floor(const Storage& storage, std::uint32_t level) {
  TRY(check_floor_level(level));
  return storage.set_setting(std::string(kContractFloorKey), std::to_string(level));
}

PyResult<PyRef> set_min_contract(const ZeRezur& q, const Args& a) {
  auto level = TRY(a.get<std::uint32_t>(0));
  auto written = write_contract_floor(q.storage, level);
  if (!written) return std::unexpected(value_error(written.error().display()));
  return into_py(None{});
}

}  // namespace

PyMethodDef get_setting_def() {
  return method<ZeRezur, get_setting_desc, &get_setting>(
      "get_setting($self, key)\n--\n\nRead a setting; None when the key is absent.");
}
PyMethodDef set_setting_def() {
  return method<ZeRezur, set_setting_desc, &set_setting>(
      "set_setting($self, key, value)\n--\n\nWrite a setting, replacing any value it had.");
}
PyMethodDef set_setting_if_def() {
  return method<ZeRezur, set_setting_if_desc, &set_setting_if>(
      "set_setting_if($self, key, expected, value)\n--\n\n"
      "Compare-and-set: write only while the key holds `expected` (absent when\n"
      "`expected` is None). False when the stored state did not match.");
}
PyMethodDef delete_setting_def() {
  return method<ZeRezur, delete_setting_desc, &delete_setting>(
      "delete_setting($self, key)\n--\n\nDelete a setting. True when the key existed.");
}
PyMethodDef list_settings_def() {
  return method_noargs<ZeRezur, &list_settings>("list_settings",
                                                "list_settings($self)\n--\n\nEvery setting as a dict.");
}
PyMethodDef min_contract_def() {
  return method_noargs<ZeRezur, &min_contract>(
      "min_contract", "min_contract($self)\n--\n\nThe contract level a process must speak to open this storage.");
}
PyMethodDef set_min_contract_def() {
  return method<ZeRezur, set_min_contract_desc, &set_min_contract>(
      "set_min_contract($self, level)\n--\n\nSet the storage's contract floor.");
}

}  // namespace tarvok::py
