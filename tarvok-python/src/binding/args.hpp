#pragma once
// Argument binding against a static description of each callable, and typed access to the bound
// arguments. Binding matches positionals and keywords into a fixed array of slots (no allocation);
// a conversion failure keeps its exception type and gets the note "while processing '{name}'".
#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "binding/convert.hpp"

namespace tarvok::py {

struct FunctionDescription {
  const char* function_name;            // "__new__" for constructors
  const char* class_name;               // nullptr for module functions
  std::span<const char* const> params;  // every parameter, in text-signature order (after $self)
  std::size_t required;                 // leading parameters without a default

  // "Class.function()" or "function()", as error texts show the callable.
  std::string display_name() const;
};

// The most parameters any callable of the module takes; slots live on the stack.
inline constexpr std::size_t max_params = 32;
using ArgSlots = std::array<PyObject*, max_params>;

// Binds a vector call (positionals, then the values of `kwnames`). Slots hold borrowed references;
// a parameter not given stays null.
PyResult<void> bind_vectorcall(const FunctionDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               ArgSlots& slots);
// Binds an argument tuple and an optional keyword dictionary (constructors).
PyResult<void> bind_tuple_dict(const FunctionDescription& d, PyObject* args, PyObject* kwargs, ArgSlots& slots);

// The bound arguments of one call, by parameter position.
template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;

class Args {
 public:
  Args(const FunctionDescription& d, const ArgSlots& slots) : description_(d), slots_(slots) {}

  // Parameter `i`'s name, as error texts show it.
  const char* param_name(std::size_t i) const { return description_.params[i]; }

  // The object given for parameter `i`, or null when it was not given.
  PyObject* raw(std::size_t i) const { return slots_[i]; }
  bool given(std::size_t i) const { return slots_[i] != nullptr; }

  // A required parameter, or an optional one (T = std::optional<U>: absent or None gives nullopt).
  template <class T>
  PyResult<T> get(std::size_t i) const {
    PyObject* object = slots_[i];
    if constexpr (!is_optional<T>) {
      if (object == nullptr) panic(description_.display_name() + ": required argument not bound");
    }
    return annotate(from_py<T>(object), i);
  }

  // A parameter with a non-None default: absent gives `fallback`; None is refused as its type refuses it.
  template <class T>
  PyResult<T> get_or(std::size_t i, T fallback) const {
    if (slots_[i] == nullptr) return fallback;
    return annotate(from_py<T>(slots_[i]), i);
  }

  // A conversion the body makes itself (of `raw(i)`), its failure noted with parameter i's name
  // like the conversions above.
  template <class T>
  PyResult<T> annotate(PyResult<T> result, std::size_t i) const {
    if (!result) add_argument_note(result.error(), description_.params[i]);
    return result;
  }

 private:
  static void add_argument_note(PyErr& error, const char* name);

  const FunctionDescription& description_;
  const ArgSlots& slots_;
};

}  // namespace tarvok::py
