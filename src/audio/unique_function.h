/*
 * Hides the callable's type behind a virtual call on a heap object owned by a unique_ptr, so
 * moving the wrapper only hands over the pointer.
 */
#pragma once
// A move-only callable: holds work that owns move-only resources (an encoder
// pipeline, a worker handle), which std::function cannot.
#include <memory>
#include <type_traits>
#include <utility>

namespace vr::audio {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  // The first condition leaves UniqueFunction arguments to the move constructor; F& is tested
  // because the stored callable is invoked as an lvalue.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, F&, Args...>)
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Must not be called while empty, as after default construction or a move: impl_ is null then.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    R call(Args... args) override { return fn(std::forward<Args>(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace vr::audio
