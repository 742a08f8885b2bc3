#pragma once
// Conversions between Python objects and native values.
//
// Arguments: FromPy<T>::convert(object) -> PyResult<T>, with the accepted values and failure texts
// of the calling conventions (text is `str` only, integers by width, a `str` is never a list, ...).
// Results: into_py(value) -> PyRef. A failure of the interpreter while building a result is a panic.
#include <concepts>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/error.hpp"

namespace tarvok::py {

// Byte buffers cross as `bytes`.
using Bytes = std::vector<std::uint8_t>;

// A `dict` with `str` keys, in the dictionary's iteration order.
template <class T>
struct TextMap {
  std::vector<std::pair<std::string, T>> entries;
};

// Python `None` as a result.
struct None {};

template <class T>
struct FromPy;

template <class T>
PyResult<T> from_py(PyObject* object) {
  return FromPy<T>::convert(object);
}

template <>
struct FromPy<std::string> {
  static PyResult<std::string> convert(PyObject* object);
};

template <>
struct FromPy<bool> {
  static PyResult<bool> convert(PyObject* object);
};

template <>
struct FromPy<double> {
  static PyResult<double> convert(PyObject* object);
};

template <>
struct FromPy<Bytes> {
  static PyResult<Bytes> convert(PyObject* object);
};

// Any object, kept as a new reference.
template <>
struct FromPy<PyRef> {
  static PyResult<PyRef> convert(PyObject* object) { return PyRef::borrow(object); }
};

PyResult<long long> int64_from_py(PyObject* object);
PyResult<unsigned long long> uint64_from_py(PyObject* object);
PyErr integer_range_error(bool too_large);

template <std::integral T>
requires(!std::same_as<T, bool>) struct FromPy<T> {
  static PyResult<T> convert(PyObject* object) {
    if constexpr (sizeof(T) == 8 && std::is_signed_v<T>) {
      return int64_from_py(object);
    } else if constexpr (sizeof(T) == 8) {
      return uint64_from_py(object);
    } else {
      long long value = TRY(int64_from_py(object));
      if (std::cmp_greater(value, std::numeric_limits<T>::max())) return std::unexpected(integer_range_error(true));
      if (std::cmp_less(value, std::numeric_limits<T>::min())) return std::unexpected(integer_range_error(false));
      return static_cast<T>(value);
    }
  }
};

// None means absent; anything else is converted as T.
template <class T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::optional<T>();
    // Unwrapped by hand: expected<bool> does not convert to expected<optional<bool>>.
    PyResult<T> value = from_py<T>(object);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
};

// Refuses a text with a NUL character where it goes on as a C string (a file name, a key read back
// by C APIs), which would silently end it there: ValueError "{argument} must not contain a NUL character".
PyResult<void> refuse_nul(std::string_view text, std::string_view argument);

// Checks that `object` may be read as a list (any sequence but `str`) and returns its length.
PyResult<Py_ssize_t> sequence_length(PyObject* object);

// The interpreter's MemoryError, as a result.
PyErr memory_error();

// Room for the `length` items a sequence says it has. A length no allocation can satisfy (a
// `__len__` that answers 2**62) is the MemoryError of the argument, not a library exception.
template <class T>
PyResult<void> reserve_items(std::vector<T>& out, Py_ssize_t length) {
  try {
    out.reserve(static_cast<std::size_t>(length));
  } catch (const std::length_error&) {
    return std::unexpected(memory_error());
  } catch (const std::bad_alloc&) {
    return std::unexpected(memory_error());
  }
  return {};
}

template <class T>
struct FromPy<std::vector<T>> {
  static PyResult<std::vector<T>> convert(PyObject* object) {
    Py_ssize_t length = TRY(sequence_length(object));
    std::vector<T> out;
    TRY(reserve_items(out, length));
    for (Py_ssize_t i = 0; i < length; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      if (!item) return std::unexpected(PyErr::fetch());
      out.push_back(TRY(from_py<T>(item.get())));
    }
    return out;
  }
};

template <class T>
struct FromPy<TextMap<T>> {
  static PyResult<TextMap<T>> convert(PyObject* object) {
    if (!PyDict_Check(object)) return std::unexpected(downcast_error(object, "dict"));
    TextMap<T> out;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
      std::string text = TRY(from_py<std::string>(key));
      out.entries.emplace_back(std::move(text), TRY(from_py<T>(value)));
    }
    return out;
  }
};

// ---- results ----

// Panics when the interpreter failed to build a result object.
PyRef checked(PyObject* made);

inline PyRef into_py(None) {
  return PyRef::borrow(Py_None);
}
inline PyRef into_py(PyRef object) {
  return object;
}
PyRef into_py(std::string_view text);
inline PyRef into_py(const std::string& text) {
  return into_py(std::string_view(text));
}
inline PyRef into_py(const char* text) {
  return into_py(std::string_view(text));
}
inline PyRef into_py(bool value) {
  return PyRef::borrow(value ? Py_True : Py_False);
}
inline PyRef into_py(double value) {
  return checked(PyFloat_FromDouble(value));
}
PyRef into_py(const Bytes& bytes);

// Declared together so that nested containers find each other whatever the order below.
template <class T>
PyRef into_py(const std::optional<T>& value);
template <class T>
PyRef into_py(const std::vector<T>& values);
template <class... Ts>
PyRef into_py(const std::tuple<Ts...>& values);
template <class A, class B>
PyRef into_py(const std::pair<A, B>& values);
template <class T>
PyRef into_py(const TextMap<T>& map);

template <std::integral T>
requires(!std::same_as<T, bool>) PyRef into_py(T value) {
  if constexpr (std::is_signed_v<T>) {
    return checked(PyLong_FromLongLong(value));
  } else {
    return checked(PyLong_FromUnsignedLongLong(value));
  }
}

template <class T>
PyRef into_py(const std::optional<T>& value) {
  if (!value) return into_py(None{});
  return into_py(*value);
}

template <class T>
PyRef into_py(const std::vector<T>& values) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), into_py(values[i]).release());
  }
  return list;
}

template <class... Ts>
PyRef into_py(const std::tuple<Ts...>& values) {
  PyRef tuple = checked(PyTuple_New(sizeof...(Ts)));
  std::apply(
      [&](const auto&... items) {
        Py_ssize_t i = 0;
        (PyTuple_SET_ITEM(tuple.get(), i++, into_py(items).release()), ...);
      },
      values);
  return tuple;
}

template <class A, class B>
PyRef into_py(const std::pair<A, B>& values) {
  return into_py(std::tuple<const A&, const B&>(values.first, values.second));
}

// A record as a new `dict` with `str` keys in insertion order.
class DictBuilder {
 public:
  DictBuilder() : dict_(checked(PyDict_New())) {}
  template <class T>
  DictBuilder& set(const char* key, const T& value) {
    PyRef item = into_py(value);
    if (PyDict_SetItemString(dict_.get(), key, item.get()) != 0) checked(nullptr);
    return *this;
  }
  // A key that comes from data, kept whole (a NUL inside it included).
  template <class T>
  DictBuilder& set(std::string_view key, const T& value) {
    PyRef name = into_py(key);
    PyRef item = into_py(value);
    if (PyDict_SetItem(dict_.get(), name.get(), item.get()) != 0) checked(nullptr);
    return *this;
  }
  PyRef finish() { return std::move(dict_); }

 private:
  PyRef dict_;
};

template <class T>
PyRef into_py(const TextMap<T>& map) {
  DictBuilder builder;
  for (const auto& [key, value] : map.entries) builder.set(std::string_view(key), value);
  return builder.finish();
}

}  // namespace tarvok::py
