#pragma once

#include <memory>
#include <utility>

namespace kit {

// Makes a T that hands out weak pointers to itself while it is set up:
// held by a shared_ptr first, then its init() runs. A T whose constructor
// and init() are private befriends this function.
template <typename T, typename... Args>
std::shared_ptr<T> make_then_init(Args&&... args) {
  std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
  object->init();
  return object;
}

}  // namespace kit
