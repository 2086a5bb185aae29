#include "port_opener.h"

#include <system_error>
#include <utility>

namespace relay {

bool PortOpener::Start(unsigned portnr, SetUp set_up, std::function<void()> done, TraceSink trace,
                       NetLimits limits) {
  Cancel();
  cancel_.Reset();
  ended_.Reset();
  try {
    worker_ = std::thread([this, portnr, set_up = std::move(set_up), done = std::move(done),
                           trace = std::move(trace), limits] { Work(portnr, set_up, done, trace, limits); });
  } catch (const std::system_error&) {
    ended_.Set();
    return false;
  }
  return true;
}

void PortOpener::Work(unsigned portnr, const SetUp& set_up, const std::function<void()>& done,
                      const TraceSink& trace, NetLimits limits) {
  auto device = std::make_unique<PortDevice>();
  device->SetTraceSink(trace);
  device->SetNetLimits(limits);
  device->SetCancelEvent(&cancel_);
  Result result;
  result.opened = device->Open(portnr);
  if (result.opened && set_up && !set_up(*device)) {
    result.error = device->LastError();
    device->Close();
  } else if (!result.opened) {
    result.error = device->LastError();
  } else {
    result.device = std::move(device);
  }
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  if (!cancel_.IsSet() && done) done();
  ended_.Set();
}

std::optional<PortOpener::Result> PortOpener::Take() {
  std::lock_guard lock(mutex_);
  if (!result_) return std::nullopt;
  std::optional<Result> out = std::move(result_);
  result_.reset();
  // The cancel event stays with the opener.
  if (out->device) out->device->SetCancelEvent(nullptr);
  return out;
}

bool PortOpener::Busy() const {
  if (Running()) return true;
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

void PortOpener::Join() {
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  result_.reset();
}

}  // namespace relay
