// The import entry point of `_tarvok`: multi-phase initialisation with a single exec slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int tarvok_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(module)->tp_name, "PyModule");
    return -1;
  }
  return 0;
}

PyModuleDef_Slot tarvok_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tarvok_exec)},
    {0, nullptr},
};

PyModuleDef tarvok_module = {
    PyModuleDef_HEAD_INIT, "_tarvok", "", 0, nullptr, tarvok_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tarvok() {
  return PyModuleDef_Init(&tarvok_module);
}
