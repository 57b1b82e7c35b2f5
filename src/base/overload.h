// `Overload{f, g, ...}`: one callable made of several, each argument type
// taken by the one that accepts it; the visitor of a `std::visit`.
#pragma once

namespace tembic {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace tembic
