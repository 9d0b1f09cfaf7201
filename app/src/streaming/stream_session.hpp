#pragma once
// The one live-stream session of the application, kept in the stream slot of AudioState.
namespace sorvane {
class StreamSession {
 public:
  virtual ~StreamSession() = default;
};
}  // namespace sorvane
