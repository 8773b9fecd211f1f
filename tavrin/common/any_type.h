/*
 * A type-erased value: the constructor wraps it in data<T> behind a base pointer, copying goes
 * through clone, and moving hands over the pointer and leaves the source empty.
 */
#pragma once

#include <memory>
#include <utility>

namespace tavrin {

/// Holds one value of any copyable type. The reader names the type it stored; valueAs does not
/// check it. Not thread-safe.
class any_type {
public:
  struct base {
    virtual ~base() = default;
    virtual bool holdsType(void (*tag)()) const = 0;
    virtual std::unique_ptr<base> clone() const = 0;
  };

  template <typename T>
  struct data : base {
    explicit data(T v) : value(std::move(v)) {}
    // Each T instantiates its own typeTag function, so comparing addresses identifies the type
    // without RTTI.
    bool holdsType(void (*tag)()) const override { return tag == &typeTag<T>; }
    std::unique_ptr<base> clone() const override { return std::make_unique<data<T>>(value); }
    T value;
  };

  template <typename T>
  static void typeTag() {}

  any_type() = default;
  // The constraint keeps a non-const any_type from matching this overload and being nested inside
  // another one.
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, any_type>>>
  any_type(T&& value) : holder_(std::make_unique<data<std::decay_t<T>>>(std::forward<T>(value))) {}
  any_type(const any_type& other) : holder_(other.holder_ ? other.holder_->clone() : nullptr) {}
  any_type(any_type&&) noexcept = default;
  // The clone is complete before the old value is released, so self-assignment works.
  any_type& operator=(const any_type& other) {
    holder_ = other.holder_ ? other.holder_->clone() : nullptr;
    return *this;
  }
  any_type& operator=(any_type&&) noexcept = default;

  bool empty() const { return !holder_; }
  template <typename T>
  bool holds() const {
    return holder_ && holder_->holdsType(&typeTag<T>);
  }
  // Needs a non-empty holder and the decayed type: "abc" is stored as const char*.
  template <typename T>
  T& valueAs() {
    return static_cast<data<T>*>(holder_.get())->value;
  }
  template <typename T>
  const T& valueAs() const {
    return static_cast<const data<T>*>(holder_.get())->value;
  }

private:
  std::unique_ptr<base> holder_;
};

}  // namespace tavrin
