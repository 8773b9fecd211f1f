#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace tavrin {

/// A handle over an object that counts its own handles. The object's type provides, found by
/// argument-dependent lookup, intrusivePtrAddRef(T*), intrusivePtrRelease(T*) (which deletes the
/// object when the count reaches 0) and intrusivePtrUseCount(const T*). The counts are plain
/// integers: a handle and its object belong to one thread at a time.
template <class T>
class IntrusivePtr {
public:
  using element_type = T;

  IntrusivePtr() = default;
  IntrusivePtr(std::nullptr_t) {}
  IntrusivePtr(T* p) : ptr_(p) {
    if(ptr_)
      intrusivePtrAddRef(ptr_);
  }
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  IntrusivePtr(const IntrusivePtr<Y>& other) : IntrusivePtr(other.get()) {}
  IntrusivePtr(const IntrusivePtr& other) : IntrusivePtr(other.ptr_) {}
  IntrusivePtr(IntrusivePtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~IntrusivePtr() {
    if(ptr_)
      intrusivePtrRelease(ptr_);
  }

  // Take the new object before releasing the old one, so that assigning a handle to itself (or
  // to a handle whose only owner is the old object) is safe.
  IntrusivePtr& operator=(const IntrusivePtr& other) {
    IntrusivePtr(other).swap(*this);
    return *this;
  }
  IntrusivePtr& operator=(IntrusivePtr&& other) noexcept {
    IntrusivePtr(std::move(other)).swap(*this);
    return *this;
  }
  IntrusivePtr& operator=(T* p) {
    IntrusivePtr(p).swap(*this);
    return *this;
  }

  void reset() { IntrusivePtr().swap(*this); }
  void reset(T* p) { IntrusivePtr(p).swap(*this); }
  void swap(IntrusivePtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  /// The number of handles of the object; 0 for an empty handle.
  std::size_t useCount() const { return ptr_ ? static_cast<std::size_t>(intrusivePtrUseCount(ptr_)) : 0; }

private:
  T* ptr_ = nullptr;
};

template <class T, class U>
bool operator==(const IntrusivePtr<T>& a, const IntrusivePtr<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const IntrusivePtr<T>& a, const IntrusivePtr<U>& b) {
  return a.get() != b.get();
}
template <class T>
bool operator==(const IntrusivePtr<T>& a, std::nullptr_t) {
  return !a;
}
template <class T>
bool operator!=(const IntrusivePtr<T>& a, std::nullptr_t) {
  return static_cast<bool>(a);
}
template <class T, class U>
bool operator<(const IntrusivePtr<T>& a, const IntrusivePtr<U>& b) {
  return std::less<const void*>()(a.get(), b.get());
}

}  // namespace tavrin

namespace std {
template <class T>
struct hash<tavrin::IntrusivePtr<T>> {
  size_t operator()(const tavrin::IntrusivePtr<T>& p) const { return hash<T*>()(p.get()); }
};
}  // namespace std
