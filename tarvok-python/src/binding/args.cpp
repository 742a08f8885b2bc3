#include "binding/args.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tarvok::py {

std::string FunctionDescription::display_name() const {
  if (class_name == nullptr) return fmt::format("{}()", function_name);
  return fmt::format("{}.{}()", class_name, function_name);
}

namespace {

PyErr too_many_positionals(const FunctionDescription& d, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (d.required == d.params.size()) {
    return type_error(fmt::format("{} takes {} positional arguments but {} {} given", d.display_name(), d.params.size(),
                                  given, verb));
  }
  return type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", d.display_name(),
                                d.required, d.params.size(), given, verb));
}

// Joins names the way the interpreter's own messages do: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Places one keyword argument into its slot.
PyResult<void> bind_keyword(const FunctionDescription& d, PyObject* name, PyObject* value, ArgSlots& slots) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return std::unexpected(type_error(fmt::format("{} keywords must be strings", d.display_name())));
  }
  std::string_view key(text, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (key != d.params[i]) continue;
    if (slots[i] != nullptr) {
      return std::unexpected(
          type_error(fmt::format("{} got multiple values for argument '{}'", d.display_name(), key)));
    }
    slots[i] = value;
    return {};
  }
  return std::unexpected(type_error(fmt::format("{} got an unexpected keyword argument '{}'", d.display_name(), key)));
}

PyResult<void> check_required(const FunctionDescription& d, const ArgSlots& slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < d.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(d.params[i]);
  }
  if (missing.empty()) return {};
  return std::unexpected(
      type_error(fmt::format("{} missing {} required positional {}: {}", d.display_name(), missing.size(),
                             missing.size() == 1 ? "argument" : "arguments", quoted_list(missing))));
}

void check_description(const FunctionDescription& d) {
  if (d.params.size() > max_params || d.required > d.params.size()) {
    panic(d.display_name() + ": malformed function description");
  }
}

}  // namespace

PyResult<void> bind_vectorcall(const FunctionDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               ArgSlots& slots) {
  check_description(d);
  slots.fill(nullptr);
  auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (positional > d.params.size()) return std::unexpected(too_many_positionals(d, positional));
  for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      TRY(bind_keyword(d, PyTuple_GET_ITEM(kwnames, k), args[positional + static_cast<std::size_t>(k)], slots));
    }
  }
  return check_required(d, slots);
}

PyResult<void> bind_tuple_dict(const FunctionDescription& d, PyObject* args, PyObject* kwargs, ArgSlots& slots) {
  check_description(d);
  slots.fill(nullptr);
  auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (positional > d.params.size()) return std::unexpected(too_many_positionals(d, positional));
  for (std::size_t i = 0; i < positional; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) TRY(bind_keyword(d, name, value, slots));
  }
  return check_required(d, slots);
}

void Args::add_argument_note(PyErr& error, const char* name) {
  error.add_note(fmt::format("while processing '{}'", name));
}

}  // namespace tarvok::py
