/*
 * Implements the scripted box handler: the constructor installs Answer as the program's handler
 * and the destructor clears it. Expect queues answers in order, and Answer records each box in
 * seen_ and pops the front of the queue. A box of the wrong kind is reported, but it still
 * consumes and gets the queued answer, so the rest of the script stays in step.
 */
#include "box_script.h"

#include <gtest/gtest.h>

namespace testing_support {

const char* KindName(BoxKind kind) {
  switch (kind) {
    case BoxKind::Confirmation:
      return "Confirmation";
    case BoxKind::Notice:
      return "Notice";
    case BoxKind::OkCancel:
      return "OkCancel";
    case BoxKind::ExceptionNotice:
      return "ExceptionNotice";
    case BoxKind::OpenFile:
      return "OpenFile";
    case BoxKind::SystemMessage:
      return "SystemMessage";
    case BoxKind::ModalForm:
      return "ModalForm";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "?";
}

BoxScript::BoxScript() {
  SetBoxHandlerForTesting([this](const BoxRequest& r) { return Answer(r); });
}

// The installed lambda captures this, so it must be cleared before the object goes.
BoxScript::~BoxScript() { SetBoxHandlerForTesting({}); }

BoxScript& BoxScript::Expect(BoxKind kind, int result, std::string fileName,
                             std::function<void(const BoxRequest&)> during) {
  expected_.push_back(Expected{kind, result, std::move(fileName), std::move(during)});
  return *this;
}

std::vector<std::string> BoxScript::Texts() const {
  std::vector<std::string> out;
  for (const auto& r : seen_) out.push_back(r.text);
  return out;
}

BoxReply BoxScript::Answer(const BoxRequest& request) {
  seen_.push_back(request);
  if (expected_.empty()) {
    ADD_FAILURE() << "unexpected " << KindName(request.kind) << " box: \"" << request.text << "\" (caption \""
                  << request.caption << "\")";
    return {CloseResultOf(request.kind), {}};
  }
  Expected e = std::move(expected_.front());
  expected_.pop_front();
  // Kinds are compared as names so that a failure prints readable kinds rather than enum numbers.
  EXPECT_EQ(KindName(e.kind), std::string(KindName(request.kind)))
      << "box \"" << request.text << "\" came where another kind was expected";
  if (e.during) e.during(request);
  return {e.result, e.fileName};
}

}  // namespace testing_support
