// The answer to one method call: success with a value, an error, or
// not-implemented. Exactly one of them counts; later ones are ignored, and a
// result dropped unanswered answers not-implemented, so no caller waits for
// ever.
#pragma once

#include <functional>
#include <string>

#include "platform/embedding/encodable_value.h"

namespace platform::embedding {

class MethodResult {
 public:
  MethodResult() = default;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  virtual ~MethodResult() = default;

  void Success(const EncodableValue& result = EncodableValue()) {
    if (take()) SuccessInternal(result);
  }
  void Error(const std::string& code, const std::string& message = "",
             const EncodableValue& details = EncodableValue()) {
    if (take()) ErrorInternal(code, message, details);
  }
  void NotImplemented() {
    if (take()) NotImplementedInternal();
  }

 protected:
  // Implementations call this from their destructor.
  void AnswerIfUnanswered() { NotImplemented(); }

  virtual void SuccessInternal(const EncodableValue& result) = 0;
  virtual void ErrorInternal(const std::string& code, const std::string& message,
                             const EncodableValue& details) = 0;
  virtual void NotImplementedInternal() = 0;

 private:
  bool take() {
    if (answered_) return false;
    answered_ = true;
    return true;
  }
  bool answered_ = false;
};

// A result made of three functions (any may be empty).
class MethodResultFunctions : public MethodResult {
 public:
  using OnSuccess = std::function<void(const EncodableValue&)>;
  using OnError =
      std::function<void(const std::string&, const std::string&, const EncodableValue&)>;
  using OnNotImplemented = std::function<void()>;

  MethodResultFunctions(OnSuccess on_success, OnError on_error,
                        OnNotImplemented on_not_implemented)
      : on_success_(std::move(on_success)),
        on_error_(std::move(on_error)),
        on_not_implemented_(std::move(on_not_implemented)) {}
  ~MethodResultFunctions() override { AnswerIfUnanswered(); }

 protected:
  void SuccessInternal(const EncodableValue& result) override {
    if (on_success_) on_success_(result);
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue& details) override {
    if (on_error_) on_error_(code, message, details);
  }
  void NotImplementedInternal() override {
    if (on_not_implemented_) on_not_implemented_();
  }

 private:
  OnSuccess on_success_;
  OnError on_error_;
  OnNotImplemented on_not_implemented_;
};

}  // namespace platform::embedding
