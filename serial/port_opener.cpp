#include "port_opener.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace relay {

namespace {

// How often a cancel that lets a worker go looks whether a done() under way has returned.
constexpr int kCallbackPollMs = 5;

}  // namespace

bool PortOpener::Start(unsigned portnr, SetUp set_up, std::function<void()> done, TraceSink trace,
                       NetLimits limits) {
  Cancel();
  auto state = std::make_shared<State>();
  state_ = state;
  try {
    worker_ = std::thread([state, portnr, set_up = std::move(set_up), done = std::move(done),
                           trace = std::move(trace), limits] { Work(state, portnr, set_up, done, trace, limits); });
  } catch (const std::system_error&) {
    state->ended.Set();
    return false;
  }
  return true;
}

void PortOpener::Work(const std::shared_ptr<State>& state, unsigned portnr, const SetUp& set_up,
                      const std::function<void()>& done, const TraceSink& trace, NetLimits limits) {
  auto device = std::make_unique<PortDevice>();
  device->SetTraceSink(trace);
  device->SetNetLimits(limits);
  device->SetCancelEvent(&state->cancel);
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
    std::lock_guard lock(state->mutex);
    if (!state->abandoned) state->result = std::move(result);
  }
  // Given up already: the line closes here, on this thread, before the end is signalled.
  result.device.reset();
  {
    std::lock_guard call(state->callback);
    bool wanted = false;
    {
      std::lock_guard lock(state->mutex);
      wanted = !state->abandoned && !state->cancel.IsSet();
    }
    if (wanted && done) done();
  }
  state->ended.Set();
}

std::optional<PortOpener::Result> PortOpener::Take() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->result) return std::nullopt;
  std::optional<Result> out = std::move(state_->result);
  state_->result.reset();
  // The cancel event stays with the opener.
  if (out->device) out->device->SetCancelEvent(nullptr);
  return out;
}

bool PortOpener::Busy() const {
  if (Running()) return true;
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->result.has_value();
}

void PortOpener::Join() {
  if (worker_.joinable()) worker_.join();
  if (!state_) return;
  std::optional<Result> dropped;
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->result);
}

void PortOpener::Cancel() { Cancel(kNoWaitHandle, {}); }

void PortOpener::Cancel(WaitHandle wake, const std::function<void()>& serve) {
  if (!state_) return;
  state_->cancel.Set();
  if (worker_.joinable()) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kOpenerCancelWaitMs);
    const WaitHandle waits[2] = {state_->ended.Handle(), wake};
    const std::size_t count = wake != kNoWaitHandle && serve ? 2 : 1;
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int ready = WaitForAny(waits, count, static_cast<int>(std::max<long long>(left, 0)));
      if (ready == 0) {
        ended = true;
        break;
      }
      if (ready == 1) serve();
      if (left <= 0) break;
    }
    if (ended) {
      worker_.join();
    } else {
      // Still busy: from here on the worker calls nobody and keeps nothing for anybody. A done()
      // under way may wait for this thread, which serves it until it has returned.
      std::unique_lock call(state_->callback, std::defer_lock);
      if (count == 1) {
        call.lock();
      } else {
        while (!call.try_lock()) {
          if (WaitForAny(&wake, 1, kCallbackPollMs) == 0) serve();
        }
      }
      {
        std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
      }
      call.unlock();
      worker_.detach();
    }
  }
  std::optional<Result> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    dropped.swap(state_->result);
  }
}

}  // namespace relay
