#pragma once

// Out-of-line members for records that are copied and moved in bulk (a
// point's key/value list): a rarely set, large member costs one pointer in
// the record instead of its full size.
//
// `Box<T>` is an optional `T` on the heap with value semantics: copies are
// deep, and it reads like `std::optional<T>` (nullopt: absent).
// `BoxedString` is a text that reads like `std::string`; the empty text
// takes no storage.
//
// Thread-safety: plain values; one writer or many readers at a time.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvane::base {

template <typename T>
class Box {
 public:
  Box() = default;
  Box(std::nullopt_t) {}                               // NOLINT
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(std::optional<T> v) {                            // NOLINT
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  // Anything a T is made from, e.g. text for a Box<std::string>.
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Box> &&
           !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
           std::is_convertible_v<U&&, T>) Box(U&& u)  // NOLINT
      : p_(std::make_unique<T>(std::forward<U>(u))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Box& operator=(T v) {
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // REQUIRES: has_value().
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  T value_or(T other) const { return p_ ? *p_ : std::move(other); }

  friend bool operator==(const Box& a, const T& b) { return a && *a == b; }

  template <typename... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

class BoxedString {
 public:
  BoxedString() = default;
  BoxedString(std::string s) { assign(std::move(s)); }         // NOLINT
  BoxedString(std::string_view s) { assign(s); }               // NOLINT
  BoxedString(const char* s) { assign(std::string_view(s)); }  // NOLINT
  BoxedString(const BoxedString& o) { assign(o.str()); }
  BoxedString(BoxedString&&) noexcept = default;
  BoxedString& operator=(const BoxedString& o) {
    if (this != &o) assign(o.str());
    return *this;
  }
  BoxedString& operator=(BoxedString&&) noexcept = default;
  BoxedString& operator=(std::string s) {
    assign(std::move(s));
    return *this;
  }
  BoxedString& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  BoxedString& operator=(const char* s) {
    assign(std::string_view(s));
    return *this;
  }

  const std::string& str() const { return p_ ? *p_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return p_ == nullptr || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  void clear() { p_.reset(); }
  void assign(std::string_view s) {
    if (s.empty()) {
      p_.reset();
    } else if (p_) {
      p_->assign(s);
    } else {
      p_ = std::make_unique<std::string>(s);
    }
  }
  void assign(std::string&& s) {
    if (s.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(s);
    } else {
      p_ = std::make_unique<std::string>(std::move(s));
    }
  }

  friend bool operator==(const BoxedString& a, const BoxedString& b) {
    return a.str() == b.str();
  }
  friend bool operator==(const BoxedString& a, std::string_view b) {
    return std::string_view(a.str()) == b;
  }
  friend bool operator==(const BoxedString& a, const char* b) {
    return std::string_view(a.str()) == std::string_view(b);
  }
  friend bool operator==(const BoxedString& a, const std::string& b) {
    return a.str() == b;
  }
  friend std::ostream& operator<<(std::ostream& os, const BoxedString& s) {
    return os << s.str();
  }

 private:
  static const std::string& Empty() {
    static const std::string* empty = new std::string();
    return *empty;
  }

  std::unique_ptr<std::string> p_;
};

}  // namespace quorvane::base
