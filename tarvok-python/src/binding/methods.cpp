/*
 * Creates a built-in function from a method definition and stores it on the module under the
 * definition's own name, returning Python errors as results.
 */
#include "binding/methods.hpp"

namespace tarvok::py {

PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return std::unexpected(PyErr::fetch());
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) != 0) {
    return std::unexpected(PyErr::fetch());
  }
  return {};
}

}  // namespace tarvok::py
