// The component base: an object that may be given an owner when it is built.
// An owner frees every component it still owns when it is itself freed; a
// component freed earlier leaves its owner's list on its own, so nothing is
// freed twice. Components are not copyable.
#pragma once

#include <functional>
#include <vector>

namespace korvelin {

class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();

  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }

 private:
  TComponent* owner_;
  std::vector<TComponent*> components_;
};

// A notification handler: told which component sent it. An empty handler is
// "unset" and is skipped by whoever would call it.
using TNotifyEvent = std::function<void(TComponent* sender)>;

}  // namespace korvelin
