#pragma once
// Job payloads as Python passes them: `bytes`, a bytearray, or a sequence of integers 0..255.
// A `str` is refused: a payload is bytes, never text.
#include "binding/convert.hpp"

namespace tarvok::py {

// A `bytes` or bytearray object, copied; anything else is the downcast error to `bytes`.
struct ByteBuffer {
  Bytes bytes;
};

template <>
struct FromPy<ByteBuffer> {
  static PyResult<ByteBuffer> convert(PyObject* object) {
    if (PyByteArray_Check(object)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
      return ByteBuffer{Bytes(data, data + PyByteArray_GET_SIZE(object))};
    }
    return ByteBuffer{TRY(from_py<Bytes>(object))};
  }
};

struct Payload {
  Bytes bytes;
};

template <>
struct FromPy<Payload> {
  static PyResult<Payload> convert(PyObject* object) {
    if (PyBytes_Check(object) || PyByteArray_Check(object)) return Payload{TRY(from_py<ByteBuffer>(object)).bytes};
    Py_ssize_t length = TRY(sequence_length(object));
    Payload out;
    TRY(reserve_items(out.bytes, length));
    for (Py_ssize_t i = 0; i < length; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      if (!item) return std::unexpected(PyErr::fetch());
      out.bytes.push_back(TRY(from_py<std::uint8_t>(item.get())));
    }
    return out;
  }
};

}  // namespace tarvok::py
