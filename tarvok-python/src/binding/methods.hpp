#pragma once
// Wrappers that turn bodies into the C entry points of method tables. Every wrapper runs in the
// boundary trampoline; methods bind their arguments, then borrow `self`, then run the body.
//
// Body shapes (return PyResult<PyRef> unless noted; `Args` gives typed access to the arguments):
//   method<T, D, body>(doc)            body(const T&, const Args&)      shared borrow of self
//   method_mut<T, D, body>(doc)        body(T&, const Args&)            exclusive borrow of self
//   method_noargs<T, body>(name, doc)  body(const T&)
//   function<D, body>(doc)             body(const Args&)                module function
//   function_noargs<body>(name, doc)   body()
//   constructor<T, D, body>()          body(const Args&) -> PyResult<T> the `__new__` slot
//   repr<T, body>()                    body(const T&) -> PyResult<std::string>
//   getter<T, body>(name, doc)         body(const T&)
//   field<&T::member>(name, doc)       a get-only attribute copied from the member
//   field_rw<&T::member>(name, doc)    a get-and-set attribute; setting borrows exclusively
// A body that also needs the Python object of `self` may take `PyObject* self` as a first argument.
// Docstrings of callables start with the text signature, "--" and an empty line.
#include <string>
#include <type_traits>

#include "binding/args.hpp"
#include "binding/class.hpp"

namespace tarvok::py {

namespace detail {

template <class T>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Member = M;
};

template <auto Body, class Self, class... Rest>
decltype(auto) call_body(PyObject* self, Self& value, const Rest&... rest) {
  if constexpr (std::is_invocable_v<decltype(Body), PyObject*, Self&, const Rest&...>) {
    return Body(self, value, rest...);
  } else {
    return Body(value, rest...);
  }
}

template <class T, bool Exclusive, const FunctionDescription& D, auto Body>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary_object([&]() -> PyResult<PyRef> {
    ArgSlots slots;
    TRY(bind_vectorcall(D, args, nargs, kwnames, slots));
    auto borrow = TRY((Borrow<T, Exclusive>::take(self)));
    Args bound(D, slots);
    if constexpr (Exclusive) {
      return call_body<Body>(self, borrow.value(), bound);
    } else {
      return call_body<Body>(self, static_cast<const T&>(borrow.value()), bound);
    }
  });
}

template <class T, auto Body>
PyObject* call_noargs(PyObject* self, PyObject* /*unused*/) {
  return boundary_object([&]() -> PyResult<PyRef> {
    auto borrow = TRY((Borrow<T, false>::take(self)));
    return call_body<Body>(self, static_cast<const T&>(borrow.value()));
  });
}

template <const FunctionDescription& D, auto Body>
PyObject* call_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary_object([&]() -> PyResult<PyRef> {
    ArgSlots slots;
    TRY(bind_vectorcall(D, args, nargs, kwnames, slots));
    return Body(Args(D, slots));
  });
}

template <auto Body>
PyObject* call_function_noargs(PyObject* /*module*/, PyObject* /*unused*/) {
  return boundary_object([&]() -> PyResult<PyRef> { return Body(); });
}

template <class T, const FunctionDescription& D, auto Body>
PyObject* call_constructor(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return boundary_object([&]() -> PyResult<PyRef> {
    ArgSlots slots;
    TRY(bind_tuple_dict(D, args, kwargs, slots));
    T value = TRY(Body(Args(D, slots)));
    return PyClass<T>::emplace(subtype, std::move(value));
  });
}

template <class T, auto Body>
PyObject* call_repr(PyObject* self) {
  return boundary_object([&]() -> PyResult<PyRef> {
    auto borrow = TRY((Borrow<T, false>::take(self)));
    std::string text = TRY(call_body<Body>(self, static_cast<const T&>(borrow.value())));
    return into_py(text);
  });
}

template <class T, auto Body>
PyObject* call_getter(PyObject* self, void* /*closure*/) {
  return boundary_object([&]() -> PyResult<PyRef> {
    auto borrow = TRY((Borrow<T, false>::take(self)));
    return call_body<Body>(self, static_cast<const T&>(borrow.value()));
  });
}

template <auto Member>
PyRef read_field(const typename MemberTraits<decltype(Member)>::Class& value) {
  return into_py(value.*Member);
}

template <auto Member>
int set_field(PyObject* self, PyObject* object, void* /*closure*/) {
  using T = typename MemberTraits<decltype(Member)>::Class;
  using M = typename MemberTraits<decltype(Member)>::Member;
  return boundary_status([&]() -> PyResult<void> {
    if (object == nullptr) return std::unexpected(attribute_error("property has no deleter"));
    M converted = TRY(from_py<M>(object));
    auto borrow = TRY((Borrow<T, true>::take(self)));
    borrow.value().*Member = std::move(converted);
    return {};
  });
}

template <class F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

template <class T, const FunctionDescription& D, auto Body>
PyMethodDef method(const char* doc) {
  return {D.function_name, detail::as_cfunction(&detail::call_method<T, false, D, Body>), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

template <class T, const FunctionDescription& D, auto Body>
PyMethodDef method_mut(const char* doc) {
  return {D.function_name, detail::as_cfunction(&detail::call_method<T, true, D, Body>), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

template <class T, auto Body>
PyMethodDef method_noargs(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::call_noargs<T, Body>), METH_NOARGS, doc};
}

template <const FunctionDescription& D, auto Body>
PyMethodDef function(const char* doc) {
  return {D.function_name, detail::as_cfunction(&detail::call_function<D, Body>), METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Body>
PyMethodDef function_noargs(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::call_function_noargs<Body>), METH_NOARGS, doc};
}

template <class T, const FunctionDescription& D, auto Body>
newfunc constructor() {
  return &detail::call_constructor<T, D, Body>;
}

template <class T, auto Body>
reprfunc repr() {
  return &detail::call_repr<T, Body>;
}

template <class T, auto Body>
PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &detail::call_getter<T, Body>, nullptr, doc, nullptr};
}

template <auto Member>
PyGetSetDef field(const char* name, const char* doc) {
  using T = typename detail::MemberTraits<decltype(Member)>::Class;
  return {name, &detail::call_getter<T, &detail::read_field<Member>>, nullptr, doc, nullptr};
}

template <auto Member>
PyGetSetDef field_rw(const char* name, const char* doc) {
  using T = typename detail::MemberTraits<decltype(Member)>::Class;
  return {name, &detail::call_getter<T, &detail::read_field<Member>>, &detail::set_field<Member>, doc, nullptr};
}

// Adds a module function as a built-in whose __module__ is the module's name.
PyResult<void> add_function(PyObject* module, PyMethodDef* def);

}  // namespace tarvok::py
