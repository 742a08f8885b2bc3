#pragma once
// Job payloads as Python passes them: `bytes`, a bytearray, or a sequence of integers 0..255.
// A `str` is refused: a payload is bytes, never text.
#include "binding/convert.hpp"

namespace tarvok::py {

struct Payload {
  Bytes bytes;
};

template <>
struct FromPy<Payload> {
  static PyResult<Payload> convert(PyObject* object) {
    if (PyBytes_Check(object)) return Payload{TRY(from_py<Bytes>(object))};
    if (PyByteArray_Check(object)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
      return Payload{Bytes(data, data + PyByteArray_GET_SIZE(object))};
    }
    return Payload{TRY(from_py<std::vector<std::uint8_t>>(object))};
  }
};

}  // namespace tarvok::py
