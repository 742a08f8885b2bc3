#include "binding/class.hpp"

#include <algorithm>

namespace tarvok::py {

PyErr borrow_refused(bool wanted_exclusive) {
  return runtime_error(wanted_exclusive ? "Already borrowed" : "Already mutably borrowed");
}

PyResult<PyTypeObject*> build_type(const TypeParts& parts) {
  std::vector<const MethodBlock*> blocks;
  for (const MethodBlock* b = parts.registry->head(); b != nullptr; b = b->next) blocks.push_back(b);
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const MethodBlock* a, const MethodBlock* b) { return a->ordinal < b->ordinal; });

  // The tables are referenced by the type for the rest of the process.
  auto* methods = new std::vector<PyMethodDef>();
  auto* getsets = new std::vector<PyGetSetDef>(parts.intrinsic.begin(), parts.intrinsic.end());
  newfunc constructor = nullptr;
  reprfunc repr = nullptr;
  for (const MethodBlock* b : blocks) {
    methods->insert(methods->end(), b->methods.begin(), b->methods.end());
    getsets->insert(getsets->end(), b->getsets.begin(), b->getsets.end());
    if (b->constructor != nullptr) {
      if (constructor != nullptr) panic(std::string(parts.full_name) + " has two constructors");
      constructor = b->constructor;
    }
    if (b->repr != nullptr) {
      if (repr != nullptr) panic(std::string(parts.full_name) + " has two __repr__ slots");
      repr = b->repr;
    }
  }
  methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots{
      {Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)},
      {Py_tp_doc, const_cast<char*>(parts.doc)},
      {Py_tp_methods, methods->data()},
      {Py_tp_getset, getsets->data()},
  };
  if (constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(constructor)});
  if (repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  if (parts.traverse != nullptr) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(parts.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(parts.clear)});
  }
  slots.push_back({0, nullptr});

  // No BASETYPE flag: the class cannot be subclassed. Without a constructor, it cannot be called.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (parts.traverse != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{parts.full_name, static_cast<int>(parts.basic_size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return std::unexpected(PyErr::fetch());
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace tarvok::py
