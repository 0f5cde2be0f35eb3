#pragma once
// Answers the program's boxes and dialogs in a test, in the order the test expects
// them, and keeps what each asked. A box nobody expected fails the test and gets its
// close result, so a test never hangs on a box.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/forms/dialogs.h"

namespace testing_support {

class BoxScript {
 public:
  BoxScript();
  ~BoxScript();
  BoxScript(const BoxScript&) = delete;
  BoxScript& operator=(const BoxScript&) = delete;

  // The next box must be of this kind; it answers `result` (and `fileName` for the
  // open-file dialog). `during` runs while the box is up.
  BoxScript& Expect(BoxKind kind, int result, std::string fileName = {},
                    std::function<void(const BoxRequest&)> during = {});
  // Every box asked for so far, answered or not.
  const std::vector<BoxRequest>& Seen() const { return seen_; }
  size_t Pending() const { return expected_.size(); }
  // Takes the boxes over again after a test let real ones show.
  void Reinstall() {
    SetBoxHandlerForTesting([this](const BoxRequest& r) { return Answer(r); });
  }
  // Forgets what was seen and expected (between runs of the program in one test).
  void Reset() {
    expected_.clear();
    seen_.clear();
  }
  // Texts of the boxes seen, for compact assertions.
  std::vector<std::string> Texts() const;

 private:
  struct Expected {
    BoxKind kind;
    int result;
    std::string fileName;
    std::function<void(const BoxRequest&)> during;
  };
  BoxReply Answer(const BoxRequest& request);

  std::deque<Expected> expected_;
  std::vector<BoxRequest> seen_;
};

const char* KindName(BoxKind kind);

}  // namespace testing_support
