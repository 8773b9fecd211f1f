#pragma once

#include <memory>
#include <utility>

namespace tavrin {

/// A new T made from the arguments, under shared ownership; objects that hand out shared
/// pointers to themselves (factories, for example) learn their owner.
template <class T, typename... Args>
std::shared_ptr<T> newShared(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace tavrin
