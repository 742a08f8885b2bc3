#pragma once
// Overloaded{lambdas...}: one visitor from several lambdas, for std::visit.

namespace tarvok {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tarvok
