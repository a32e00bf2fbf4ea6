// Per-task values: what every piece of one call reads (its scope, its authorization, ...),
// carried explicitly with the call instead of in thread-local storage, because a task may
// resume on another thread at every suspension point.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

namespace qor::core::async {

// The key of one value of type T; keys are compared by identity, so declare each once
// (`inline const TaskKey<std::string> kScope{"SCOPE"};`).
template <class T>
class TaskKey {
 public:
  constexpr explicit TaskKey(std::string_view name) : name_(name) {}
  TaskKey(const TaskKey&) = delete;
  TaskKey& operator=(const TaskKey&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// An immutable set of per-task values. `with` gives a new context in which the key has the
// value (an inner setting hides an outer one); the context it was made from is unchanged, so a
// value is set exactly for the code that receives the new context. Cheap to copy, safe to share
// between threads.
class TaskContext {
 public:
  TaskContext() = default;

  template <class T>
  TaskContext with(const TaskKey<T>& key, T value) const {
    TaskContext inner;
    inner.head_ = std::make_shared<const Node>(
        Node{&key, std::make_shared<const T>(std::move(value)), head_});
    return inner;
  }

  // The innermost value set for the key, or nullptr when none is.
  template <class T>
  const T* get(const TaskKey<T>& key) const {
    for (const Node* node = head_.get(); node != nullptr; node = node->next.get()) {
      if (node->key == &key) {
        return static_cast<const T*>(node->value.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> next;
  };
  std::shared_ptr<const Node> head_;
};

}  // namespace qor::core::async
