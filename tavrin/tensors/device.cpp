/*
 * Creates the device for an identifier: a GPU request aborts, everything else becomes a
 * heap-backed cpu::Device.
 */
#include "tavrin/tensors/device.h"

#include "tavrin/common/logging.h"

namespace tavrin {

std::shared_ptr<Device> DispatchDevice(DeviceId deviceId, std::size_t alignment) {
  ABORT_IF(deviceId.type == DeviceType::gpu, "CUDA support not compiled into tavrin");
  return std::make_shared<cpu::Device>(deviceId, alignment);
}

}  // namespace tavrin
