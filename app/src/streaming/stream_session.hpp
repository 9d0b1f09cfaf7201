#pragma once
// The one live-stream session of the application, kept in the stream slot of AudioState: either
// a sender (this participant records) or a receiver (this participant listens). Destroying it
// ends it: a sender's thread is stopped and joined, a receiver releases its decoder, converter
// and its handle on the jitter buffer. The engine's own handles on the tap or the jitter buffer
// stay until the engine's streams are detached.
#include <memory>
#include <variant>

namespace sorvane {

class StreamSender;
class StreamReceiver;

class StreamSession {
 public:
  explicit StreamSession(std::unique_ptr<StreamSender> sender);
  explicit StreamSession(std::unique_ptr<StreamReceiver> receiver);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // The variant held, or null.
  StreamSender* sender() noexcept;
  StreamReceiver* receiver() noexcept;

 private:
  std::variant<std::unique_ptr<StreamSender>, std::unique_ptr<StreamReceiver>> session_;
};

}  // namespace sorvane
