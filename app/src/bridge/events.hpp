#pragma once
// Events from the native half to the page ("transport-position", "upload-progress",
// "stream-audio-out"). Any thread may emit; emit never blocks on the main thread, so a caller that
// holds a lock the main thread may want (the stream slot) can still emit safely.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sorvane {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json is one compact JSON value.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// A sink that hands every event to a function; the shell installs one that queues to the page.
class FunctionEventSink final : public EventSink {
 public:
  using Fn = std::function<void(std::string_view, std::string)>;
  explicit FunctionEventSink(Fn fn) : fn_(std::move(fn)) {}
  void emit(std::string_view event, std::string payload_json) override {
    fn_(event, std::move(payload_json));
  }

 private:
  Fn fn_;
};

}  // namespace sorvane
