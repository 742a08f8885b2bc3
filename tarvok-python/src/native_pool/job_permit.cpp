/*
 * A counting semaphore that can be closed, and the Python object that carries one of its permits.
 * Waiters sleep until a permit returns or the semaphore closes.
 */
#include "native_pool/job_permit.hpp"

#include "binding/methods.hpp"

namespace tarvok::py {

// Closing wins over free permits: with 3 available and the semaphore closed, the answer is still
// false and the count stays at 3.
bool PermitSemaphore::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || available_ > 0; });
  if (closed_) return false;
  --available_;
  return true;
}

void PermitSemaphore::release(std::size_t permits) {
  {
    std::lock_guard lock(mu_);
    available_ += permits;
  }
  // Wakes every waiter because one call may return several permits; those that find none left wait
  // again.
  cv_.notify_all();
}

void PermitSemaphore::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t PermitSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

namespace {

PyResult<PyRef> release(PyJobPermit& p) {
  // Moving the pointer out leaves the object empty, so a second release finds nothing to give
  // back.
  if (auto permit = std::move(p.permit)) permit->release();
  return into_py(None{});
}

const PyMethodDef permit_methods[] = {
    {"release", detail::as_cfunction(+[](PyObject* self, PyObject*) -> PyObject* {
       return boundary_object([&]() -> PyResult<PyRef> {
         auto borrow = TRY((Borrow<PyJobPermit, true>::take(self)));
         return release(borrow.value());
       });
     }),
     METH_NOARGS,
     "release($self)\n--\n\n"
     "Give the slot back now. Later calls, and dropping the object, do nothing more."},
};

MethodBlock permit_block{.ordinal = 1, .methods = permit_methods};
const BlockRegistration permit_registration{PyClass<PyJobPermit>::registry, permit_block};

}  // namespace

PyResult<PyRef> create_job_permit(OwnedPermit permit) {
  return PyClass<PyJobPermit>::create(PyJobPermit{std::make_unique<OwnedPermit>(std::move(permit))});
}

}  // namespace tarvok::py
