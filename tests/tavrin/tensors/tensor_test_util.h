#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"
#include "tavrin/tensors/cpu/backend.h"
#include "tavrin/tensors/tensor.h"
#include "tavrin/tensors/tensor_allocator.h"

namespace qn::test {

/// A CPU backend and a tensor allocator with a small workspace, for tensors of any type.
struct Workspace {
  std::shared_ptr<tavrin::Backend> backend =
      std::make_shared<tavrin::cpu::Backend>(tavrin::DeviceId{0, tavrin::DeviceType::cpu}, 1234);
  tavrin::TensorAllocator tensors{backend};

  tavrin::TensorPtr make(const tavrin::Shape& shape, tavrin::ElementType type = tavrin::ElementType::float32) {
    tavrin::TensorPtr t;
    tensors.allocate(t, shape, type);
    return t;
  }
  template <typename T>
  tavrin::TensorPtr make(const tavrin::Shape& shape, const std::vector<T>& values) {
    auto t = make(shape, tavrin::typeId<T>());
    std::memcpy(t->data(), values.data(), values.size() * sizeof(T));
    return t;
  }
};

/// Replaces the "general" logger with one that writes bare messages into a string while it lives.
class LogCapture {
public:
  LogCapture() {
    spdlog::drop("general");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    auto logger = std::make_shared<spdlog::logger>("general", sink);
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop("general"); }
  std::string text() const { return text_.str(); }

private:
  std::ostringstream text_;
};

}  // namespace qn::test
