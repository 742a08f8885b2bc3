#pragma once
// The class registry: each module class is a native value `T` described by ClassInfo<T>, plus
// method blocks that register themselves when the library is loaded. The type object is built once
// per process on first use from the intrinsic items followed by the blocks in ordinal order.
//
// ClassInfo<T> provides:
//   static constexpr const char* name;     // the Python class name
//   static constexpr const char* module;   // "tarvok._tarvok" or nullptr (no module name)
//   static constexpr const char* doc;      // text signature first when the class has a constructor
//   static std::span<const PyGetSetDef> intrinsic();           // optional: field attributes
//   static int traverse(const T&, visitproc, void*);           // optional, with clear(): the value
//   static void clear(T&);                                      //   holds Python references
//
// Instances are a header, a borrow flag and the native value. Classes cannot be subclassed, have no
// __dict__ and no weak-reference slot; a class with no constructor cannot be called from Python.
#include <atomic>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/borrow.hpp"
#include "binding/boundary.hpp"

namespace tarvok::py {

template <class T>
struct ClassInfo;

// One static table of methods, attributes and type slots of a class.
struct MethodBlock {
  int ordinal = 0;  // the block's place among its class's blocks
  std::span<const PyMethodDef> methods = {};
  std::span<const PyGetSetDef> getsets = {};
  newfunc constructor = nullptr;
  reprfunc repr = nullptr;
  MethodBlock* next = nullptr;  // registry link, set by registration
};

// A lock-free list of a class's blocks, filled by load-time constructors.
class Registry {
 public:
  constexpr Registry() = default;
  void push(MethodBlock* block) {
    MethodBlock* head = head_.load(std::memory_order_relaxed);
    do {
      block->next = head;
    } while (!head_.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
  }
  // The registered blocks, newest first.
  const MethodBlock* head() const { return head_.load(std::memory_order_acquire); }

 private:
  std::atomic<MethodBlock*> head_{nullptr};
};

// Registers a block when the library is loaded: `const BlockRegistration r{PyClass<T>::registry, block};`
struct BlockRegistration {
  BlockRegistration(Registry& registry, MethodBlock& block) { registry.push(&block); }
};

// The parts of a type object, collected from the intrinsic items and the registered blocks.
struct TypeParts {
  const char* full_name;
  const char* doc;
  std::size_t basic_size;
  std::span<const PyGetSetDef> intrinsic;
  const Registry* registry;
  destructor dealloc;
  traverseproc traverse;  // null when the class holds no Python references
  inquiry clear;
};

// Builds a type object; on failure the interpreter's error is returned.
PyResult<PyTypeObject*> build_type(const TypeParts& parts);

PyErr borrow_refused(bool wanted_exclusive);

template <class T>
struct PyCell {
  static_assert(alignof(T) <= alignof(std::max_align_t), "native value over-aligned for a Python object");
  PyObject header;
  BorrowFlag flag;
  alignas(T) std::byte storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
concept HasIntrinsic = requires {
  ClassInfo<T>::intrinsic();
};
template <class T>
concept HoldsPython = requires(const T& c, T& m, visitproc v, void* a) {
  ClassInfo<T>::traverse(c, v, a);
  ClassInfo<T>::clear(m);
};

template <class T>
class PyClass {
 public:
  using Cell = PyCell<T>;
  static inline constinit Registry registry{};

  static const char* name() { return ClassInfo<T>::name; }

  // The type object, built on first use and kept for the life of the process.
  static PyResult<PyTypeObject*> type() {
    if (type_ != nullptr) return type_;
    static const std::string full_name =
        ClassInfo<T>::module == nullptr ? std::string(name()) : std::string(ClassInfo<T>::module) + "." + name();
    TypeParts parts{full_name.c_str(), ClassInfo<T>::doc, sizeof(Cell), {}, &registry, &dealloc, nullptr, nullptr};
    if constexpr (HasIntrinsic<T>) parts.intrinsic = ClassInfo<T>::intrinsic();
    if constexpr (HoldsPython<T>) {
      parts.dealloc = &dealloc_tracked;
      parts.traverse = &traverse;
      parts.clear = &clear;
    }
    type_ = TRY(build_type(parts));
    return type_;
  }

  // Adds the class to `module` under its name.
  static PyResult<void> add_to(PyObject* module) {
    PyTypeObject* t = TRY(type());
    if (PyModule_AddObjectRef(module, name(), reinterpret_cast<PyObject*>(t)) != 0) {
      return std::unexpected(PyErr::fetch());
    }
    return {};
  }

  // A new instance holding `value`, made by native code.
  static PyResult<PyRef> create(T value) {
    auto t = type();
    if (!t) return std::unexpected(panic_error(std::string("failed to create type object for `") + name() + "`"));
    return emplace(*t, std::move(value));
  }

  // Allocates an instance of `t` (the class itself) and moves `value` in.
  static PyResult<PyRef> emplace(PyTypeObject* t, T value) {
    // A throwing move would leave an allocated object without a value; keep mutexes and other
    // immovable state behind a unique_ptr.
    static_assert(std::is_nothrow_move_constructible_v<T>, "native values move into their object without throwing");
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    PyRef object = PyRef::steal(alloc(t, 0));
    if (!object) return std::unexpected(PyErr::fetch());  // `value` is dropped on return
    Cell* c = cell(object.get());
    new (&c->flag) BorrowFlag();
    new (c->storage) T(std::move(value));
    return object;
  }

  static Cell* cell(PyObject* object) { return reinterpret_cast<Cell*>(object); }

  // The instance behind `object`, or the downcast TypeError.
  static PyResult<Cell*> downcast(PyObject* object) {
    PyTypeObject* t = TRY(type());
    if (!PyObject_TypeCheck(object, t)) return std::unexpected(downcast_error(object, name()));
    return cell(object);
  }

 private:
  static void destroy(PyObject* object) {
    PyTypeObject* t = Py_TYPE(object);
    cell(object)->value().~T();
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
    free_object(object);
    Py_DECREF(t);  // instances of heap types own a reference to their type
  }
  static void dealloc(PyObject* object) {
    boundary_silent([&] { destroy(object); });
  }
  static void dealloc_tracked(PyObject* object) {
    PyObject_GC_UnTrack(object);
    boundary_silent([&] { destroy(object); });
  }
  static int traverse(PyObject* object, visitproc visit, void* arg) {
    if constexpr (HoldsPython<T>) {
      Cell* c = cell(object);
      if (!c->flag.try_shared()) return 0;  // exclusively borrowed: its references are in flux
      TraversalScope scope;
      int result = ClassInfo<T>::traverse(c->value(), visit, arg);
      c->flag.release_shared();
      return result;
    }
    return 0;
  }
  static int clear(PyObject* object) {
    return boundary_status([&]() -> PyResult<void> {
      if constexpr (HoldsPython<T>) {
        Cell* c = cell(object);
        if (!c->flag.try_exclusive()) return std::unexpected(borrow_refused(true));
        ClassInfo<T>::clear(c->value());
        c->flag.release_exclusive();
      }
      return {};
    });
  }

  static inline PyTypeObject* type_ = nullptr;  // set under the interpreter lock
};

// A live borrow of `self` for the length of a body; released on every exit.
template <class T, bool Exclusive>
class Borrow {
 public:
  static PyResult<Borrow> take(PyObject* object) {
    auto* c = PyClass<T>::cell(object);
    bool ok = Exclusive ? c->flag.try_exclusive() : c->flag.try_shared();
    if (!ok) return std::unexpected(borrow_refused(Exclusive));
    return Borrow(c);
  }
  Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (cell_ == nullptr) return;
    if (Exclusive) {
      cell_->flag.release_exclusive();
    } else {
      cell_->flag.release_shared();
    }
  }
  T& value() const { return cell_->value(); }

 private:
  explicit Borrow(PyCell<T>* c) : cell_(c) {}
  PyCell<T>* cell_;
};

// Visits a held reference during a garbage-collector traversal.
inline int visit_ref(const PyRef& ref, visitproc visit, void* arg) {
  return ref ? visit(ref.get(), arg) : 0;
}

}  // namespace tarvok::py
