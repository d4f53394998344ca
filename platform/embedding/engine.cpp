/*
 * Carries messages and tasks to the platform thread through one locked queue. A sent message
 * becomes a task that looks up its channel when it runs, so the handler set at that moment counts,
 * and the handler's answer comes back as a further task. Shutdown drains the queue, drops the
 * handlers and then destroys the plug-ins. Tasks and answer callbacks hold a plain pointer to the
 * engine, so it must outlive whoever may still answer.
 */
#include "platform/embedding/engine.h"

#include <atomic>
#include <vector>

namespace platform::embedding {

namespace {
// Replies queue further tasks only finitely; this only guards a handler
// that keeps sending to itself.
constexpr int kMaxDrainRounds = 10'000;
}  // namespace

Engine::Engine(std::function<void()> wake, TextureRegistrar* textures)
    : wake_(std::move(wake)), textures_(textures) {}

Engine::~Engine() {
  Shutdown();
  drain();
}

VxPluginRegistrarRef Engine::GetRegistrarForPlugin(const std::string& name) {
  for (auto& [n, r] : registrars_) {
    if (n == name) return r->handle();
  }
  registrars_.emplace_back(name, std::make_unique<PluginRegistrar>(messenger(), textures_));
  return registrars_.back().second->handle();
}

void Engine::PostTask(std::function<void()> task) {
  bool was_empty;
  {
    std::lock_guard lock(tasks_mutex_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // Called after the lock is released, so the wake-up function may itself post or run tasks
  // without deadlock.
  if (was_empty && wake_) wake_();
}

std::size_t Engine::RunPendingTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(tasks_mutex_);
    // Taking the whole queue lets the tasks run unlocked and post more. With two tasks queued, the
    // first of which posts a third, this call returns 2 and leaves the third for the next one.
    batch.swap(tasks_);
  }
  for (auto& t : batch) t();
  return batch.size();
}

void Engine::drain() {
  for (int i = 0; i < kMaxDrainRounds && RunPendingTasks() != 0; ++i) {
  }
}

void Engine::Shutdown() {
  if (shut_down_) return;
  drain();
  {
    std::lock_guard lock(handlers_mutex_);
    handlers_.clear();
  }
  // Set before the plug-ins go, so that a handler set during their destruction is erased instead
  // of stored.
  shut_down_ = true;
  // Plug-ins go in the reverse order of their registrars.
  for (auto it = registrars_.rbegin(); it != registrars_.rend(); ++it) it->second->DestroyPlugins();
  drain();
}

void Engine::Send(const std::string& channel, const std::uint8_t* message, std::size_t size,
                  BinaryReply reply) const {
  auto* self = const_cast<Engine*>(this);
  std::vector<std::uint8_t> bytes(message, message + size);
  self->PostTask([self, channel, bytes = std::move(bytes), reply = std::move(reply)]() mutable {
    std::shared_ptr<BinaryMessageHandler> handler;
    {
      std::lock_guard lock(self->handlers_mutex_);
      auto it = self->handlers_.find(channel);
      // The shared copy keeps the handler alive once the lock is gone, even if it replaces or
      // clears itself while running.
      if (it != self->handlers_.end()) handler = it->second;
    }
    if (!handler) {
      if (reply) reply(nullptr, 0);
      return;
    }
    // The handler may answer later and from another thread; the answer is
    // delivered on the platform thread, once.
    auto once = std::make_shared<std::atomic<bool>>(false);
    (*handler)(bytes.data(), bytes.size(),
               [self, once, reply = std::move(reply)](const std::uint8_t* data, std::size_t n) {
                 if (once->exchange(true) || !reply) return;
                 if (data == nullptr) {
                   self->PostTask([reply] { reply(nullptr, 0); });
                   return;
                 }
                 self->PostTask([reply, out = std::vector<std::uint8_t>(data, data + n)] {
                   reply(out.data(), out.size());
                 });
               });
  });
}

void Engine::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  if (!handler || shut_down_) {
    handlers_.erase(channel);
    return;
  }
  handlers_[channel] = std::make_shared<BinaryMessageHandler>(std::move(handler));
}

}  // namespace platform::embedding
