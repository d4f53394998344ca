// The engine the app and its plug-ins share: the platform thread's task
// queue, the messenger, the texture registrar of the backend and the plug-in
// registrars by name. A backend (headless for tests, Qt for the window)
// gives it a wake-up function and calls RunPendingTasks on the platform
// thread whenever it is woken.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/embedding/binary_messenger.h"
#include "platform/embedding/plugin_registrar.h"
#include "platform/embedding/texture_registrar.h"

namespace platform::embedding {

class Engine : private BinaryMessenger {
 public:
  // `wake` may be called from any thread, once whenever the queue stops
  // being empty. `textures` is borrowed and may be null.
  Engine(std::function<void()> wake, TextureRegistrar* textures);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Shuts down if not done yet, then runs what is still queued.
  ~Engine() override;

  BinaryMessenger* messenger() { return this; }
  TextureRegistrar* texture_registrar() { return textures_; }

  // The registrar for the plug-in `name`, made on first use. Platform thread.
  VxPluginRegistrarRef GetRegistrarForPlugin(const std::string& name);

  // Queues a task for the platform thread. Any thread.
  void PostTask(std::function<void()> task);

  // Runs the tasks queued so far (not those they queue); returns how many.
  // Platform thread.
  std::size_t RunPendingTasks();

  // Runs queued tasks until none is left (replies included), clears every
  // channel handler, then destroys the plug-ins and runs what their
  // destruction queued. No call reaches a destroyed plug-in. Platform thread;
  // later sends are answered "nobody handles it" when run.
  void Shutdown();
  bool is_shut_down() const { return shut_down_; }

 private:
  void Send(const std::string& channel, const std::uint8_t* message, std::size_t size,
            BinaryReply reply) const override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  void drain();

  std::function<void()> wake_;
  TextureRegistrar* textures_;
  bool shut_down_ = false;

  mutable std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;

  mutable std::mutex handlers_mutex_;
  std::map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers_;

  std::vector<std::pair<std::string, std::unique_ptr<PluginRegistrar>>> registrars_;
};

}  // namespace platform::embedding
