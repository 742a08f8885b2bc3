/*
 * Converts Python arguments to native values, and native text and bytes to Python objects. An
 * argument of the wrong kind comes back as an unexpected PyErr; when the interpreter raised the
 * failure, PyErr::fetch takes it, so no exception stays pending. The header's templates for
 * narrower integers and vectors build on the integer and length helpers here. Results pass through
 * checked, which owns the new reference or panics.
 */
#include "binding/convert.hpp"

#include <fmt/format.h>

namespace tarvok::py {

PyResult<std::string> FromPy<std::string>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(downcast_error(object, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::unexpected(PyErr::fetch());  // lone surrogates
  // The buffer belongs to the str object, hence the copy. The explicit size keeps a NUL inside the
  // text, which refuse_nul can then find.
  return std::string(data, static_cast<std::size_t>(size));
}

namespace {

// The boolean scalar types of the numeric-array package, recognised by module and name so that
// the package need not be importable here.
bool is_array_package_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    // A failed lookup leaves its exception set; it is dropped so that a plain "no" leaves nothing
    // pending.
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

// Truthiness is not enough: 1 or an empty list ends in the downcast error.
PyResult<bool> FromPy<bool>::convert(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_array_package_bool(object)) {
    PyNumberMethods* numbers = Py_TYPE(object)->tp_as_number;
    if (numbers == nullptr || numbers->nb_bool == nullptr) {
      return std::unexpected(
          type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion", type_name_of(object))));
    }
    // The slot answers 1 or 0, or -1 with an exception set.
    int truth = numbers->nb_bool(object);
    if (truth < 0) return std::unexpected(PyErr::fetch());
    return truth != 0;
  }
  return std::unexpected(downcast_error(object, "bool"));
}

PyResult<double> FromPy<double>::convert(PyObject* object) {
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  // Takes objects with `__float__` or `__index__` too, so the int 3 becomes 3.0, while a str is a
  // TypeError.
  double value = PyFloat_AsDouble(object);
  // -1.0 is also a valid value, so only a pending exception makes it a failure.
  if (value == -1.0 && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
  return value;
}

PyResult<Bytes> FromPy<Bytes>::convert(PyObject* object) {
  if (!PyBytes_Check(object)) return std::unexpected(downcast_error(object, "bytes"));
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
  return Bytes(data, data + PyBytes_GET_SIZE(object));
}

PyResult<long long> int64_from_py(PyObject* object) {
  // Accepts an int or an object with `__index__`; a float such as 2.0 is refused rather than
  // truncated.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return std::unexpected(PyErr::fetch());
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
  return value;
}

PyResult<unsigned long long> uint64_from_py(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return std::unexpected(PyErr::fetch());
  // A negative int or one above 2**64 - 1 raises OverflowError. 2**64 - 1 itself equals the
  // failure mark, so the next line also asks for a pending exception.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(PyErr::fetch());
  return value;
}

// For an 8-bit signed target, 200 is too large and -200 too small.
PyErr integer_range_error(bool too_large) {
  return overflow_error(too_large ? "number too large to fit in target type"
                                  : "number too small to fit in target type");
}

PyErr memory_error() {
  PyErr_NoMemory();
  return PyErr::fetch();
}

PyResult<void> refuse_nul(std::string_view text, std::string_view argument) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(value_error(fmt::format("{} must not contain a NUL character", argument)));
}

PyResult<Py_ssize_t> sequence_length(PyObject* object) {
  // A text is never taken as the sequence of its characters.
  if (PyUnicode_Check(object)) return std::unexpected(type_error("a str cannot be converted to a list"));
  if (!PySequence_Check(object)) return std::unexpected(downcast_error(object, "Sequence"));
  // May run a Python `__len__`, which can raise.
  Py_ssize_t length = PySequence_Size(object);
  if (length < 0) return std::unexpected(PyErr::fetch());
  return length;
}

// Takes ownership of `made`. DictBuilder passes null after a failed insertion, to turn the pending
// exception into a panic.
PyRef checked(PyObject* made) {
  if (made != nullptr) return PyRef::steal(made);
  std::string detail = "unknown error";
  if (PyErr_Occurred()) {
    PyErr err = PyErr::fetch();
    PyRef text = PyRef::steal(PyObject_Str(err.value()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // When str() of the exception fails as well, the default detail stands and the second
    // exception is cleared below.
    if (utf8 != nullptr) detail = utf8;
    PyErr_Clear();
  }
  panic("failed to build a Python result object: " + detail);
}

PyRef into_py(std::string_view text) {
  // The text must be valid UTF-8; otherwise the decoder fails and checked panics.
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef into_py(const Bytes& bytes) {
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace tarvok::py
