// Base types of the rendering kit: interface roots, counted references and kit text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace dp {

// Interface numbers the host and the kit agree on.
enum InterfaceId : int {
  kUnknownId = 2,
  kStreamId = 16,
  kStreamClientId = 17,
  kDocumentClientId = 38,
  kRendererClientId = 39,
  kSurfaceId = 40,
  kMouseEventId = 44,
  kResourceProviderId = 51,
  kNetProviderId = 52,
};

// Root of every interface that crosses between host and kit.
class Unknown {
 public:
  virtual ~Unknown() = default;
  virtual int queryInterfaceId() { return kUnknownId; }
  virtual void* queryOptionalInterface(const char* /*name*/) { return nullptr; }
};

// An object whose owner gives it up with release() instead of delete.
class Releasable {
 public:
  virtual void release() = 0;

 protected:
  virtual ~Releasable() = default;
};

// A kit object shared by counted references: addReference() takes one, release() drops one and
// the last release deletes the object.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  void addReference() { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<int> count_{1};
};

// Holds one reference of a counted kit object. A raw pointer handed to ref(T*) is adopted
// (its creation reference moves in); use ref::share to take a further reference.
template <class T>
class ref {
 public:
  ref() = default;
  explicit ref(T* adopted) : p_(adopted) {}
  static ref share(T* p) {
    if (p) p->addReference();
    return ref(p);
  }
  ref(const ref& o) : p_(o.p_) {
    if (p_) p_->addReference();
  }
  ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ref(ref<U>&& o) noexcept : p_(o.detach()) {}
  ref& operator=(ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ref() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the held reference to the caller.
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Kit text: UTF-8 bytes or null.
class String {
 public:
  String() = default;
  String(const char* utf8) : null_(utf8 == nullptr), text_(utf8 ? utf8 : "") {}
  String(std::string utf8) : null_(false), text_(std::move(utf8)) {}
  bool isNull() const { return null_; }
  const char* utf8() const { return null_ ? nullptr : text_.c_str(); }
  const std::string& str() const { return text_; }
  size_t length() const { return text_.size(); }
  bool operator==(const String& o) const { return null_ == o.null_ && text_ == o.text_; }

 private:
  bool null_ = true;
  std::string text_;
};

}  // namespace dp
