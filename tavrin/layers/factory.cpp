/*
 * Seeds a factory's own option set by merging, not sharing, the caller's.
 */
#include "tavrin/layers/factory.h"

namespace tavrin {

Factory::Factory() : options_(std::make_shared<Options>()) {}

Factory::Factory(const std::shared_ptr<Options>& options) : Factory() {
  options_->merge(options);
}

}  // namespace tavrin
