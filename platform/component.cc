#include "platform/component.h"

#include <algorithm>

namespace korvelin {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Free the owned components last-in first-out; each one unlinks itself.
  while (!components_.empty()) {
    TComponent* last = components_.back();
    delete last;
  }
  if (owner_ != nullptr) {
    auto& siblings = owner_->components_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

}  // namespace korvelin
