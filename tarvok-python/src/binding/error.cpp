/*
 * Carries failures between native code and Python's error indicator. A PyErr is either lazy, a
 * type and a message, or holds a real exception object taken by fetch; value() turns the first
 * form into the second on demand. restore() puts either form back into the indicator. Engine
 * errors become lazy RuntimeErrors, except that step_error tries to build an instance of a step
 * exception class first. Whatever creates or inspects exception objects needs the interpreter
 * lock.
 */
#include "binding/error.hpp"

#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace tarvok::py {

// Calls nothing in Python and takes no reference to `type`, which must therefore outlive the
// PyErr. An empty value_ is what marks this form.
PyErr PyErr::lazy(PyObject* type, std::string message) {
  PyErr err;
  err.lazy_type_ = type;
  err.message_ = std::move(message);
  return err;
}

PyErr PyErr::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Clears the indicator and hands over owned references, which the steal calls below take on.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) panic("a Python call failed without setting an exception");
  // The fetched value may still be a bare argument or null; after this it is an exception
  // instance, which value() relies on.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback comes separately from the value, so it is attached for code that sees only the
  // exception object.
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyErr err;
  err.type_ = PyRef::steal(type);
  err.value_ = PyRef::steal(value);
  err.traceback_ = PyRef::steal(traceback);
  return err;
}

// The round trip through the indicator gives the PyErr references of its own. It replaces an
// exception that was already pending.
PyErr PyErr::of(PyObject* exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  return fetch();
}

void PyErr::restore() && {
  if (!value_) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (!text) return;  // the interpreter's own error (a MemoryError or a codec error) stays set
    PyErr_SetObject(lazy_type_, text.get());
    return;
  }
  // PyErr_Restore takes over all three references, hence release(); the PyErr is left empty.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

PyObject* PyErr::value() {
  if (!value_) {
    // Setting the lazy error and fetching it back creates the object. If the message text cannot
    // be built, the interpreter's own error is fetched and becomes this exception. The returned
    // pointer is borrowed from value_ and lasts only while this PyErr holds it.
    std::move(*this).restore();
    *this = fetch();
  }
  return value_.get();
}

// Subclasses match as well. A lazy error is turned into an object first, so this is not a
// read-only call.
bool PyErr::matches(PyObject* type) {
  return PyErr_GivenExceptionMatches(value(), type) != 0;
}

void PyErr::add_note(const std::string& note) {
  PyObject* exception = value();
  PyRef method = PyRef::steal(PyObject_GetAttrString(exception, "add_note"));
  if (!method) {
    PyErr_Clear();
    return;
  }
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  if (!text) panic("failed to build an exception note");
  PyRef done = PyRef::steal(PyObject_CallOneArg(method.get(), text.get()));
  // An error raised by add_note itself is dropped, so the exception being annotated stays the one
  // reported.
  if (!done) PyErr_Clear();
}

std::string PyErr::text() {
  PyRef str = PyRef::steal(PyObject_Str(value()));
  Py_ssize_t size = 0;
  const char* data = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (data == nullptr) {
    // Reached when str() raised or its result has no UTF-8 form, such as one with lone surrogates.
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A ValueError with the message "bad id" gives "ValueError: bad id".
std::string PyErr::display() {
  return type_name_of(value()) + ": " + text();
}

void panic(const std::string& message) {
  throw Panic(message);
}

PyObject* panic_type() {
  // Built under the interpreter lock on first use; kept for the life of the process.
  static PyObject* type = [] {
    PyObject* made =
        PyErr_NewExceptionWithDoc("tarvok._tarvok.NativePanic",
                                  "An internal invariant of the native core failed.\n\n"
                                  "Derives from BaseException so that `except Exception` does not swallow it.",
                                  PyExc_BaseException, nullptr);
    // Without this type no panic could be raised in Python, so the cause is printed and the
    // process ends.
    if (made == nullptr) {
      PyErr_Print();
      Py_FatalError("could not create the panic exception type");
    }
    // This reference is never given up, which keeps the pointer that panic_error hands to lazy
    // valid.
    return made;
  }();
  return type;
}

PyErr engine_error(const CoreError& error) {
  return PyErr::lazy(PyExc_RuntimeError, error.display());
}
namespace {

// A call whose request went out and whose reply did not come within its bound (a server frozen,
// or slower than the bound): the server may still carry it out. These are the storage clients'
// texts for it; a bound of connecting or logging in names the connect setting, and nothing was
// asked of the server then.
bool reply_lost(const CoreError& error) {
  if (!error.is<core_error::Storage>() && !error.is<core_error::Redis>()) return false;
  const std::string text = error.display();
  // The match is on wording, so these fragments and the clients' messages must change together.
  // "... did not answer within 5s" counts as a lost reply; the same text with "(connect_timeout"
  // in it does not.
  return text.find(" did not answer within ") != std::string::npos &&
         text.find("(connect_timeout") == std::string::npos;
}

}  // namespace

PyErr enqueue_error(const CoreError& error) {
  if (!reply_lost(error)) return engine_error(error);
  // The type stays RuntimeError, so only the text tells this case from other engine failures.
  return PyErr::lazy(PyExc_RuntimeError, error.display() + "; the enqueue may have been stored");
}
PyErr runtime_error(std::string message) {
  return PyErr::lazy(PyExc_RuntimeError, std::move(message));
}
PyErr value_error(std::string message) {
  return PyErr::lazy(PyExc_ValueError, std::move(message));
}
PyErr type_error(std::string message) {
  return PyErr::lazy(PyExc_TypeError, std::move(message));
}
PyErr overflow_error(std::string message) {
  return PyErr::lazy(PyExc_OverflowError, std::move(message));
}
PyErr attribute_error(std::string message) {
  return PyErr::lazy(PyExc_AttributeError, std::move(message));
}
PyErr panic_error(std::string message) {
  return PyErr::lazy(panic_type(), std::move(message));
}

namespace {

// `name` is looked up as an attribute of tarvok.steps.errors, so it must match a class there;
// `should_retry` goes to its constructor as a keyword.
struct StepClass {
  const char* name;
  bool should_retry;
};

StepClass step_class_for(const CoreError& error) {
  constexpr StepClass permanent{"StepError", false};
  constexpr StepClass retryable{"StepUnavailableError", true};
  return std::visit(
      [&](const auto& v) -> StepClass {
        using V = std::decay_t<decltype(v)>;
        namespace ce = core_error;
        if constexpr (std::is_same_v<V, ce::ClaimLost>) {
          return {"StepSupersededError", false};
        } else if constexpr (std::is_same_v<V, ce::StepDivergence> || std::is_same_v<V, ce::StepSequenceChanged>) {
          return {"StepDivergedError", false};
        } else if constexpr (std::is_same_v<V, ce::StepLimitExceeded>) {
          return {"StepLimitExceededError", false};
        } else if constexpr (std::is_same_v<V, ce::Json> || std::is_same_v<V, ce::TaskNotRegistered> ||
                             std::is_same_v<V, ce::Serialization> || std::is_same_v<V, ce::Config> ||
                             std::is_same_v<V, ce::ContractTooNew> || std::is_same_v<V, ce::StepRejected>) {
          return permanent;
        } else if constexpr (std::is_same_v<V, ce::Storage>) {
          // A constraint violation gives StepError with should_retry false; other storage errors
          // give StepUnavailableError with true.
          return error.is_constraint_violation() ? permanent : retryable;
        } else {
          // An alternative not named above, including one added later, is retryable until it gets
          // a branch.
          return retryable;
        }
      },
      error.value);
}

}  // namespace

PyErr step_error(const CoreError& error) {
  std::string text = error.display();
  StepClass cls = step_class_for(error);
  // Each step below runs only if the one before it succeeded, so the single test of `instance`
  // covers them all.
  PyRef module = PyRef::steal(PyImport_ImportModule("tarvok.steps.errors"));
  PyRef type = module ? PyRef::steal(PyObject_GetAttrString(module.get(), cls.name)) : PyRef();
  PyRef args = type ? PyRef::steal(Py_BuildValue("(s#)", text.data(), static_cast<Py_ssize_t>(text.size()))) : PyRef();
  PyRef kwargs =
      args ? PyRef::steal(Py_BuildValue("{s:O}", "should_retry", cls.should_retry ? Py_True : Py_False)) : PyRef();
  PyRef instance = kwargs ? PyRef::steal(PyObject_Call(type.get(), args.get(), kwargs.get())) : PyRef();
  if (!instance) {
    // The failed import, lookup or call is dropped, and the engine's text survives in a
    // RuntimeError.
    PyErr_Clear();
    return runtime_error(std::move(text));
  }
  // The same round trip as PyErr::of.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return PyErr::fetch();
}

std::string type_name_of(PyObject* object) {
  // The qualified name keeps nesting: a class Inner defined in Outer reads "Outer.Inner".
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  // The characters belong to `name`; the returned string copies them before `name` is released.
  return text;
}

PyErr downcast_error(PyObject* object, const char* target) {
  // The general form would quote the type, 'NoneType'. For the int 3 and target "str" that form
  // reads "'int' object is not an instance of 'str'".
  if (object == Py_None) return type_error(fmt::format("'None' is not an instance of '{}'", target));
  return type_error(fmt::format("'{}' object is not an instance of '{}'", type_name_of(object), target));
}

}  // namespace tarvok::py
